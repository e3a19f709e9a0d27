#!/usr/bin/python3
"""An HTTP/2 server that answers every request with one status.

Usage: http2_status_server.py STATUS. Listens on 127.0.0.1 (a free port),
prints "port N", and answers each request on each connection with ":status"
STATUS, "content-length" 6 and the body "teapot". The program ends when its
standard input closes.
"""

import select
import socket
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def serve(connection_socket, status):
    config = h2.config.H2Configuration(client_side=False)
    connection = h2.connection.H2Connection(config=config)
    connection.initiate_connection()
    connection_socket.sendall(connection.data_to_send())
    while True:
        data = connection_socket.recv(65536)
        if not data:
            return
        for event in connection.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                connection.send_headers(event.stream_id,
                                        [(":status", status), ("content-length", "6")])
                connection.send_data(event.stream_id, b"teapot", end_stream=True)
        connection_socket.sendall(connection.data_to_send())


def main():
    status = sys.argv[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        ready, _, _ = select.select([listener, sys.stdin], [], [])
        if sys.stdin in ready and not sys.stdin.readline():
            return
        if listener in ready:
            connection_socket, _ = listener.accept()
            try:
                serve(connection_socket, status)
            except (OSError, h2.exceptions.ProtocolError):
                pass
            finally:
                connection_socket.close()


if __name__ == "__main__":
    main()
