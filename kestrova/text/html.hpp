// Escaping for the generated HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

// The text with & < > " and ' written as &amp; &lt; &gt; &quot; and &#x27;, so that it can
// stand in element content and in attribute values in either kind of quotes.
std::string html_escape(std::string_view text);
// The same, appended to `out`.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace kestrova
