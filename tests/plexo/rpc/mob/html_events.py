"""Prints the events Python's HTML parser sees in a file, one a line:
S<tab>tag{<tab>name<tab>value}, E<tab>tag, D<tab>text, C<tab>comment and
X<tab>text for declarations and processing instructions. Character
references are decoded; backslash, tab, line feed and carriage return in a
field are written as \\\\, \\t, \\n and \\r; an attribute without a value
is written as \\0."""

import sys
from html.parser import HTMLParser


def field(text):
    if text is None:
        return '\\0'
    return (text.replace('\\', '\\\\').replace('\t', '\\t')
            .replace('\n', '\\n').replace('\r', '\\r'))


class Events(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.lines = []

    def emit(self, *fields):
        self.lines.append('\t'.join(field(f) for f in fields))

    def handle_starttag(self, tag, attrs):
        words = ['S', tag]
        for name, value in attrs:
            words += [name, value]
        self.emit(*words)

    def handle_endtag(self, tag):
        self.emit('E', tag)

    def handle_data(self, data):
        self.emit('D', data)

    def handle_comment(self, data):
        self.emit('C', data)

    def handle_decl(self, decl):
        self.emit('X', decl)

    def handle_pi(self, data):
        self.emit('X', data)

    def unknown_decl(self, data):
        self.emit('X', data)


def main():
    sys.stdout.reconfigure(encoding='utf-8', errors='surrogateescape')
    with open(sys.argv[1], encoding='utf-8', errors='surrogateescape') as stream:
        text = stream.read()
    parser = Events()
    parser.feed(text)
    parser.close()
    sys.stdout.write(''.join(line + '\n' for line in parser.lines))


main()
