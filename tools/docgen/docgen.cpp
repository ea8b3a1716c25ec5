// Writes the manual page kestrova(1) and the bash, zsh and fish completions of `kestrova`
// from the command line's own table of sub-commands and options (cli::program_syntax), so that
// they name exactly what the parser accepts. What the table does not hold (what each
// sub-command prints, exit statuses, files, environment) is written here; a sub-command
// without its text here stops the build.
//
//   kestrova-docgen OUTPUT_DIR    writes kestrova.1, kestrova.bash, _kestrova, kestrova.fish
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/build_settings.hpp"
#include "kestrova/cli/commands.hpp"
#include "kestrova/text/ascii.hpp"

namespace cli = kestrova::cli;

namespace {

// Options whose value is a file name.
const std::set<std::string> PATH_OPTIONS = {"output"};

// What the manual says of each sub-command beyond its help line.
const std::map<std::string, std::string> COMMAND_TEXT = {
    {"register",
     "Registers the installation with the coordination server (when it has no client secret "
     "yet) and prints the server's reply as JSON."},
    {"poll",
     "One participation cycle: a presence message to the server and, when a check assignment "
     "falls due, one download of the NEOCP list, judged and reported. Prints the reply as JSON, "
     "with probe_result when a check ran."},
    {"run",
     "Repeats poll in the foreground and prints each reply, waiting at least 15 seconds "
     "between polls (longer when the server asks for it). It ends only by Ctrl+C (status 130) "
     "or a failed poll (status 1). When standard error is a terminal, one short line per step "
     "goes there; standard output carries the JSON replies only."},
    {"status",
     "Prints the network's public status of the NEOCP list as JSON, while participation allows "
     "viewing it."},
    {"history",
     "Prints the newest reports of the local history as a JSON list (default 20, at least 1)."},
    {"export-history",
     "Writes the complete report archive as CSV or text (by default meldearchiv.csv or "
     "meldearchiv.txt in the data directory) and prints its path."},
    {"stats",
     "Prints one JSON object: records, up, down, "
     "availability_percent (one decimal place), latency_ms (median, p90 and max of the "
     "reachable checks, by the nearest-rank rule), first_checked_at, last_checked_at, errors "
     "(the failed checks by error class) and days (one entry per UTC date). --days N counts "
     "only the checks of the last N days (N at least 1). --open writes the statistics page "
     "meldestatistik.html instead, opens it in the browser and prints its path."},
    {"map",
     "Opens the public status map in the default browser and prints its address; at most once "
     "a minute."},
    {"location",
     "manual stores the coarse cell (about 10 km) of the given position and needs both "
     "coordinates; ip lets the server place the installation; browser asks the web browser for "
     "its position through a page on 127.0.0.1 and stores its cell. Exact coordinates are never "
     "stored. When standard error is a terminal, browser also writes there the address it "
     "opened and how long it waits, so that it can be opened by hand."},
    {"diagnostics",
     "Writes a diagnostics ZIP (system information and the ends of the event log and the "
     "report history, never the configuration) readable by its owner only, and prints its "
     "path."},
    {"email",
     "Writes a diagnostics package, opens a prepared error-report e-mail and the data "
     "directory, and prints the package's path."},
    {"language", "Stores the language of every later text, de (German) or en (English)."},
    {"help-page", "Writes the local guide, opens it in the browser and prints its path."},
    {"tray",
     "Runs the tray inside this process (it registers no link handler); ends with status 0 at "
     "once when a tray already runs for this user."},
};

// Text for roff: backslashes and hyphens escaped, no line starting with a control character.
std::string roff(const std::string& text) {
  // A single pass over the input, so the backslashes added here are not escaped again. The result
  // must not go through this function twice: a second pass would turn "\-" into "\e\-", which
  // prints a visible backslash.
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A bare hyphen may be typeset as a typographic hyphen; "\-" stays a minus sign, so options
      // can be searched for and copied out of the page.
      out += "\\-";
    } else {
      out += c;
    }
  }
  // "\&" has no width: it prints nothing but keeps the dot or quote from being the first character
  // of the line, where roff would read a request. Only the start of the text is checked, so the
  // text is taken as one line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// The placeholder for an option's value. The table's own metavar wins; otherwise it is made from
// dest, so that "output" gives "OUTPUT" and a hyphen becomes an underscore. The result is plain
// text, and callers escape it for their own format.
std::string metavar(const cli::OptionSyntax& o) {
  if (!o.metavar.empty()) return o.metavar;
  std::string m = o.dest;
  for (char& c : m) c = c == '-' ? '_' : kestrova::ascii_upper(c);
  return m;
}

// The choices in roff, bold, separated by a roman "|".
std::string roff_choices(const cli::PositionalSyntax& p) {
  // The separator closes and reopens bold around the bar, and the return line adds the outermost
  // pair. The choices a and b give "\fBa\fR|\fBb\fR".
  std::string out;
  for (const auto& c : p.choices) out += (out.empty() ? "" : "\\fR|\\fB") + roff(c);
  return "\\fB" + out + "\\fR";
}

// Builds the usage line of one sub-command, used as its heading under COMMANDS. Options come in
// brackets, with an italic placeholder when they take a value; a value option --days with the
// metavar N gives " [\fB\-\-days\fR \fIN\fR]". Positionals follow in table order, as their choices
// or, without any, as their name in italics.
std::string synopsis(const cli::CommandSyntax& c) {
  std::string out = "\\fBkestrova\\fR [\\fIglobal options\\fR] \\fB" + roff(c.name) + "\\fR";
  for (const auto& o : c.options) {
    out += " [\\fB" + roff(o.name) + "\\fR";
    if (!o.flag) out += " \\fI" + roff(metavar(o)) + "\\fR";
    out += "]";
  }
  for (const auto& p : c.positionals) {
    out += p.choices.empty() ? " \\fI" + roff(p.dest) + "\\fR" : " " + roff_choices(p);
  }
  return out;
}

// Assembles the page from top to bottom. The literals here are already roff, with hyphens escaped
// by hand, while help texts and names from the table pass through roff() once as they are
// inserted. Text added to a literal needs the same escaping by hand.
std::string man_page(const cli::ProgramSyntax& program) {
  std::string m;
  // The empty third argument of .TH is the date; it has to stay so that the version and the
  // section title keep their places. .nh turns off hyphenation, so that names and options are not
  // split at line ends.
  m += ".TH KESTROVA 1 \"\" \"kestrova " + program.version + "\" \"User Commands\"\n.nh\n";
  m += ".SH NAME\nkestrova \\- " + roff(program.description.en) + "\n";
  m += ".SH SYNOPSIS\n.B kestrova\n[\\fB\\-h\\fR] [\\fB\\-\\-server\\fR \\fISERVER\\fR] "
       "[\\fB\\-\\-version\\fR] \\fICOMMAND\\fR ...\n";
  m += ".SH DESCRIPTION\n"
       "\\fBkestrova\\fR is the command\\-line client of a volunteer network that watches whether "
       "the Minor Planet Center's NEOCP list is reachable. Each installation registers with a "
       "coordination server, sends presence messages, and now and then carries out a signed, "
       "one\\-time check assignment whose result it reports. Participation earns access to the "
       "network's public status and map.\n.PP\n"
       "Each call runs one sub\\-command; \\fBrun\\fR keeps participating in the foreground. "
       "Texts are German or English, as stored by \\fBkestrova language\\fR (at first from the "
       "system's language). The tray program \\fBkestrova\\-tray\\fR(1) takes part in the "
       "background instead; one of the two is enough.\n";
  m += ".SH OPTIONS\nGlobal options stand before the sub\\-command. A long option may be "
       "shortened to any unambiguous beginning, and its value given as the next argument or "
       "joined with \\(lq=\\(rq.\n";
  m += ".TP\n.BR \\-h \", \" \\-\\-help\nShow the help and exit. Every sub\\-command has its own "
       "help too.\n";
  // The closing sentence about the address is added to every global option, so the loop fits a
  // table whose global options are server addresses. An option of another kind needs its own text
  // here.
  for (const auto& o : program.options) {
    // .BI alternates bold and italic and joins its arguments without a space; the quotes keep the
    // blank before the placeholder inside the second argument.
    m += ".TP\n.BI " + roff(o.name) + " \" " + roff(metavar(o)) + "\"\n" + roff(o.help.en) +
         ". Trailing slashes are removed and the address is stored for every later call of "
         "both programs.\n";
  }
  m += ".TP\n.B \\-\\-version\nPrint the version (" + program.version + ") and exit.\n";
  m += ".SH COMMANDS\n";
  for (const auto& c : program.commands) {
    // Checks one direction only: a sub-command without an entry throws, but an entry in
    // COMMAND_TEXT whose sub-command is gone from the table is passed over silently.
    const auto text = COMMAND_TEXT.find(c.name);
    if (text == COMMAND_TEXT.end()) {
      throw std::runtime_error("no manual text for the sub-command " + c.name);
    }
    // .TP takes the next line as the heading and what follows as the indented body, so the
    // synopsis must stay on a line of its own. The period is added here, so help texts in the
    // table are expected to end without one.
    m += ".TP\n" + synopsis(c) + "\n" + roff(c.help.en) + ". " + roff(text->second) + "\n";
    for (const auto& o : c.options) {
      // Each option is wrapped in its own .RS and .RE, which indents it below its sub-command. The
      // .RE further down must stay paired with it, or all later entries would drift to the right.
      m += ".RS\n.TP\n.B " + roff(o.name) + (o.flag ? "" : " \\fI" + roff(metavar(o)) + "\\fR") +
           "\n";
      std::string help = o.help.en.empty() ? "" : o.help.en + ".";
      if (help.empty()) {
        // Without a help text the description comes from the kind of value. The path test stands
        // first because a file name would otherwise end up as "A text.".
        help = PATH_OPTIONS.count(o.dest)          ? "The file to write; its folder must exist."
               : o.type == cli::ValueType::integer ? "A whole number."
               : o.type == cli::ValueType::decimal ? "A decimal number (degrees, south and west "
                                                     "negative)."
                                                   : "A text.";
      }
      // The default is appended after either kind of description: an integer option without help
      // and with the default 20 reads "A whole number. Default: 20.".
      if (o.default_value) help += " Default: " + *o.default_value + ".";
      m += roff(help) + "\n.RE\n";
    }
  }
  // The exit statuses, environment variables and files below are fixed text, not derived from the
  // table. A change to any of them in the program has to be repeated here by hand, as nothing in
  // this generator compares them.
  m += ".SH EXIT STATUS\n"
       ".TP\n.B 0\nSuccess (also after \\fB\\-\\-help\\fR and \\fB\\-\\-version\\fR).\n"
       ".TP\n.B 1\nFailure; the message is printed as \\(lqError: ...\\(rq or "
       "\\(lqFehler: ...\\(rq on standard error.\n"
       ".TP\n.B 2\nUsage error: an unknown sub\\-command or option, a missing argument or a "
       "value of the wrong kind.\n"
       ".TP\n.B 130\nInterrupted by Ctrl+C (SIGINT).\n";
  m += ".SH ENVIRONMENT\n"
       ".TP\n.B XDG_STATE_HOME\nWhen an absolute path, the data directory is "
       "\\fI$XDG_STATE_HOME/" +
       roff(kestrova::build::MAKER_NAME) +
       "/Kestrova\\fR.\n"
       ".TP\n.B HOME\nOtherwise the data directory is "
       "\\fI~/.local/state/" +
       roff(kestrova::build::MAKER_NAME) +
       "/Kestrova\\fR.\n"
       ".TP\n.B SSL_CERT_FILE\nA PEM file of certificate authorities to verify the servers "
       "against instead of the system's (for a TLS\\-inspecting proxy).\n"
       ".TP\n.B SSL_CERT_DIR\nA hashed folder of certificate authorities, likewise.\n"
       ".TP\n.BR http_proxy \", \" https_proxy \", \" no_proxy\n"
       "Proxies for the connections, as libcurl reads them (also in upper case, except "
       "\\fBHTTP_PROXY\\fR).\n"
       ".TP\n.BR LANG \", \" LC_ALL \", \" LC_MESSAGES\nThe system's language, which picks German "
       "or English at the first start.\n";
  m +=
      ".SH FILES\nIn the data directory:\n"
      ".TP\n.I config.json\nThe configuration and the installation's identity (mode 0600).\n"
      ".TP\n.I client.log.jsonl\nThe event log, one JSON record a line.\n"
      ".TP\n.I history.jsonl\nThe local report history, one JSON record a line.\n"
      ".TP\n.IR meldearchiv.csv \", \" meldearchiv.txt\nThe archives of \\fBexport\\-history\\fR.\n"
      ".TP\n.IR meldehistorie.html \", \" meldestatistik.html \", \" guide.html \", \" "
      "anleitung.html\n"
      "Generated pages of the history, its statistics and the guide.\n"
      ".TP\n.I diagnose\\-YYYYMMDD\\-HHMMSS.zip\nDiagnostics packages.\n"
      ".TP\n.I tray.lock\nThe lock that lets one tray run per user.\n";
  // .EX and .EE switch line filling off and on again, so each command keeps its own line.
  m += ".SH EXAMPLES\n.EX\nkestrova register\nkestrova run\n"
       "kestrova location manual \\-\\-latitude 50.1 \\-\\-longitude 8.7\n"
       "kestrova export\\-history csv \\-\\-output reports.csv\n.EE\n";
  m += ".SH SEE ALSO\n.BR kestrova\\-tray (1),\n.BR kestrova\\-local\\-server (1)\n";
  return m;
}

// Words of a shell list, single-quoted for the shells.
std::string words(const std::vector<std::string>& items) {
  // Adds no quotes itself: the callers put the result inside single quotes. Items must therefore
  // hold neither blanks, which would split one into two, nor single quotes, which would end the
  // quoting.
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

std::vector<std::string> command_names(const cli::ProgramSyntax& program) {
  std::vector<std::string> names;
  for (const auto& c : program.commands) names.push_back(c.name);
  return names;
}

// The generated function first walks the words before the cursor to find the sub-command and to
// count in given the positionals already typed. It then completes global options and sub-command
// names, or what the found sub-command accepts. While walking, --server and its listed short forms
// skip the next word, so that the address is not taken for the sub-command.
std::string bash_completion(const cli::ProgramSyntax& program) {
  std::string b =
      "# bash completion for kestrova; generated from the program's command table.\n"
      "_kestrova() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local command='' given=0 i word\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=${COMP_WORDS[i]}\n"
      "    if [[ -z $command ]]; then\n"
      "      case $word in\n"
      "        --server|--serve|--serv|--ser|--se) ((i++)) ;;\n"
      "        -*) ;;\n"
      "        *) command=$word ;;\n"
      "      esac\n"
      "    elif [[ $word != -* ]]; then\n"
      "      case ${COMP_WORDS[i-1]} in\n";
  // Collects the options that take a value across all sub-commands. The set drops names shared by
  // several of them and sorts the rest, so the generated pattern does not depend on the table's
  // order.
  std::set<std::string> valued;
  for (const auto& c : program.commands) {
    for (const auto& o : c.options) {
      if (!o.flag) valued.insert(o.name);
    }
  }
  std::string valued_pattern;
  for (const auto& v : valued) valued_pattern += (valued_pattern.empty() ? "" : "|") + v;
  // This pattern is matched against the word before the current one: a word after a value option
  // is that option's value and must not raise given. In "export-history csv --output f", csv
  // counts as a positional and f does not, so given ends at 1.
  b += "        " + valued_pattern + ") ;;\n";
  b += "        *) ((given++)) ;;\n"
       "      esac\n"
       "    fi\n"
       "  done\n"
       "  if [[ -z $command ]]; then\n"
       "    case $prev in\n"
       "      --server) return ;;\n"
       "    esac\n"
       "    if [[ $cur == -* ]]; then\n"
       "      COMPREPLY=($(compgen -W '-h --help --server --version' -- \"$cur\"))\n"
       "    else\n"
       "      COMPREPLY=($(compgen -W '" +
       words(command_names(program)) +
       "' -- \"$cur\"))\n"
       "    fi\n"
       "    return\n"
       "  fi\n"
       "  local options='-h --help' choices=''\n"
       "  case $command in\n";
  for (const auto& c : program.commands) {
    std::vector<std::string> names;
    for (const auto& o : c.options) names.push_back(o.name);
    b += "    " + c.name + ")\n";
    for (const auto& o : c.options) {
      // For each option with a value the script tests whether the cursor stands right after it. If
      // so it offers file names for a path option, or nothing for another, and returns before
      // options or choices could be suggested in place of the value.
      if (o.flag) continue;
      b += "      if [[ $prev == " + o.name + " ]]; then\n";
      if (PATH_OPTIONS.count(o.dest)) {
        b += "        COMPREPLY=($(compgen -f -- \"$cur\"))\n";
      }
      b += "        return\n      fi\n";
    }
    if (!names.empty()) b += "      options+=' " + words(names) + "'\n";
    // Only the first positional is completed, and only while given is 0; once it is typed, choices
    // stays empty and nothing more is suggested for it.
    if (!c.positionals.empty() && !c.positionals[0].choices.empty()) {
      b += "      ((given == 0)) && choices='" + words(c.positionals[0].choices) + "'\n";
    }
    b += "      ;;\n";
  }
  b += "    *) return ;;\n"
       "  esac\n"
       "  if [[ $cur == -* ]]; then\n"
       "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
       "  else\n"
       "    COMPREPLY=($(compgen -W \"$choices\" -- \"$cur\"))\n"
       "  fi\n"
       "}\n"
       "complete -F _kestrova kestrova\n";
  return b;
}

// Text inside zsh's and fish's single quotes.
std::string single_quoted(const std::string& text) {
  std::string out;
  // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote is
  // added and the string is opened again: "it's" becomes "it'\''s". All other characters pass
  // unchanged.
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}

// Text inside a zsh _arguments description in brackets.
std::string zsh_description(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Brackets and colons delimit the parts of an _arguments specification, so they need a
    // backslash to count as text. This must come before the shell quoting: in the other order the
    // backslash that single_quoted adds would itself be doubled and the quoting would break.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return single_quoted(out);
}

// The generated function works in two stages. The outer _arguments call completes the global
// options and sets state to command or argument; the case on state then lists the sub-commands or
// runs a second _arguments call for the chosen one. The "*::" form narrows the words to those from
// the sub-command on, so the inner call sees only that command's own arguments.
std::string zsh_completion(const cli::ProgramSyntax& program) {
  // "#compdef" has to stay the first line of the file, because compinit reads it there to learn
  // which command the function completes.
  std::string z =
      "#compdef kestrova\n"
      "# zsh completion for kestrova; generated from the program's command table.\n"
      "_kestrova() {\n"
      "  local curcontext=$curcontext state line\n"
      "  typeset -A opt_args\n"
      "  _arguments -C \\\n"
      "    '(- *)'{-h,--help}'[show the help and exit]' \\\n"
      "    '--server=[" +
      zsh_description(program.options.at(0).help.en) +
      "]:address:_urls' \\\n"
      "    '(- *)--version[show the version and exit]' \\\n"
      "    '1:command:->command' \\\n"
      "    '*::argument:->argument'\n"
      "  case $state in\n"
      "    command)\n"
      "      local -a commands=(\n";
  for (const auto& c : program.commands) {
    // _describe splits each entry at the colon into name and description.
    z += "        '" + single_quoted(c.name) + ":" + single_quoted(c.help.en) + "'\n";
  }
  z += "      )\n"
       "      _describe -t commands 'kestrova command' commands\n"
       "      ;;\n"
       "    argument)\n"
       "      case $line[1] in\n";
  for (const auto& c : program.commands) {
    // Each further specification brings its own " \" and line break in front of it, so the last
    // one ends without a continuation, whatever the number of options and positionals.
    z += "        " + c.name +
         ")\n          _arguments \\\n"
         "            '(- *)'{-h,--help}'[show the help and exit]'";
    for (const auto& o : c.options) {
      // An option without help text shows its placeholder name instead, so the brackets are never
      // empty for lack of help.
      const std::string help = o.help.en.empty() ? metavar(o) : o.help.en;
      z += " \\\n            '" + o.name + (o.flag ? "" : "=") + "[" + zsh_description(help) + "]";
      // The "=" added above lets the value stand in the same word or the next. The last field says
      // how to complete it: _files offers file names, while a single blank only shows the
      // placeholder, since no values can be suggested.
      if (!o.flag) z += ":" + metavar(o) + ":" + (PATH_OPTIONS.count(o.dest) ? "_files" : " ");
      z += "'";
    }
    for (const auto& p : c.positionals) {
      // A specification that starts with a colon and no number describes the next positional, so
      // these must be written in the table's order. Choices become a fixed list in parentheses.
      z += " \\\n            ':" + p.dest + ":" +
           (p.choices.empty() ? " " : "(" + words(p.choices) + ")") + "'";
    }
    z += "\n          ;;\n";
  }
  z += "      esac\n"
       "      ;;\n"
       "  esac\n"
       "}\n"
       "_kestrova \"$@\"\n";
  return z;
}

// Fish needs no function: each line is an independent rule, and its -n condition decides when it
// applies. The first rule turns file names off for the whole command, so path options have to ask
// for them again with -F.
std::string fish_completion(const cli::ProgramSyntax& program) {
  std::string f =
      "# fish completion for kestrova; generated from the program's command table.\n"
      "complete -c kestrova -f\n"
      "complete -c kestrova -s h -l help -d 'Show the help and exit'\n"
      "complete -c kestrova -n '__fish_use_subcommand' -l version -d 'Show the version and exit'\n"
      "complete -c kestrova -n '__fish_use_subcommand' -l server -r -d '" +
      single_quoted(program.options.at(0).help.en) + "'\n";
  for (const auto& c : program.commands) {
    f += "complete -c kestrova -n '__fish_use_subcommand' -a " + c.name + " -d '" +
         single_quoted(c.help.en) + "'\n";
    const std::string when = "-n '__fish_seen_subcommand_from " + c.name + "'";
    for (const auto& o : c.options) {
      // Fish wants the long name without its dashes, so "--output" becomes "output". The table's
      // names must therefore begin with two dashes; a short option would lose its letter here.
      f += "complete -c kestrova " + when + " -l " + o.name.substr(2);
      // -r demands a value and -F allows file names for it; -x also demands a value but offers no
      // files.
      if (!o.flag) f += PATH_OPTIONS.count(o.dest) ? " -r -F" : " -x";
      if (!o.help.en.empty()) f += " -d '" + single_quoted(o.help.en) + "'";
      f += "\n";
    }
    if (!c.positionals.empty() && !c.positionals[0].choices.empty()) {
      const std::string values = words(c.positionals[0].choices);
      // The second half of the condition withdraws the choices once one of them has been typed, so
      // they are not offered again. The same blank-separated list serves as arguments of the test
      // and as the candidates of -a.
      f += "complete -c kestrova -n '__fish_seen_subcommand_from " + c.name +
           "; and not __fish_seen_subcommand_from " + values + "' -a '" + values + "'\n";
    }
  }
  return f;
}

// Replaces the whole file. Binary mode keeps plain line feeds on every platform, which roff and
// the shells expect.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // One check covers both cases: a failed open already leaves the stream in an error state, and
  // flush brings out write errors that the destructor would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestrova-docgen OUTPUT_DIR\n";
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    // One copy of the table feeds all four files, so they cannot disagree about names.
    const cli::ProgramSyntax program = cli::program_syntax();
    // Each text is complete before its file is opened, and the manual page comes first. A
    // sub-command without manual text therefore throws before any of the four files is written,
    // though the directory already exists by then. A later failure leaves the earlier files in
    // place.
    write(dir / "kestrova.1", man_page(program));
    write(dir / "kestrova.bash", bash_completion(program));
    // The leading underscore is part of zsh's convention: compinit looks for completion functions
    // in files named this way.
    write(dir / "_kestrova", zsh_completion(program));
    write(dir / "kestrova.fish", fish_completion(program));
  } catch (const std::exception& e) {
    std::cerr << "kestrova-docgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
