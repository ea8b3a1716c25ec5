"""A server on the loopback that accepts connections and never answers.

Prints its port on the first line, then "connected" for each connection it holds, so that a
test can wait until a program is waiting for its answer. Runs until it is killed.
"""
import socket

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
held = []
while True:
    held.append(listener.accept()[0])
    print("connected", flush=True)
