"""Reads the schema files: one file per registration (*.pschema) and one
versions file per package key (*.pversions).

Both are line-based. '#' starts a comment; a record is a keyword followed by
positional words and key=value words; an indented line belongs to the record
above it. Words hold no spaces; "key=" stores an empty string and an absent
optional key stores nothing (null).

A registration file (registrations run in file-name order):
  registration NAME key=PACKAGE callback=FN initializer=OBJ [source=FILE] [typed=all]
  namespace DOTTED-PREFIX CPP::NAMESPACE
  builtin KIND NAME WIRE VERSION [base=B] [class=C]   (named here, created by the type system)
  data|fault NAME WIRE VERSION base=B [typed=yes] [abstract=1] [leading=1] [class=C] [accessor=FN]
     field NAME TYPE FLAGS VERSION [priv=P] [accessor=STEM]
  enum NAME WIRE VERSION [accessor=FN]
     values V0 V1 ...                                  (in order, exact case)
  managed NAME WIRE VERSION base=B [typed=yes] [accessor=FN]
     property NAME TYPE FLAGS VERSION [priv=P]
     method NAME WIRE VERSION [priv=P] [task=1] [internal=1]
        override TYPE PRIVILEGE
        param NAME TYPE FLAGS VERSION [priv=P]
        result TYPE FLAGS VERSION [priv=P]             (absent: no result)
        raises FAULT...
A versions file:
  package KEY
  depends KEY...
  slots first=N marked=N last=N [extra=N]
  version NAME ns=WIRE-NAMESPACE id=WIRE-ID task=TYPE alt=NAMESPACE kind=Lts|Dev|Feature|Disabled flags=N
     parent VERSION...                                 (entries newest first, as the package lists them)
accessor=FN names a type's accessor function in its package namespace in place
of Get<Name>Type; a field's accessor=STEM replaces its capitalised name in the
field's Get/Set/IsSet/Unset accessors. A field's NAME may hold %XX escapes (two
hex digits), read as the byte they name."""

import os
import re


class SchemaError(Exception):
    pass


KINDS = {
    'any': 0, 'boolean': 1, 'byte': 2, 'short': 3, 'int': 4, 'long': 5, 'float': 6, 'double': 7,
    'string': 8, 'dateTime': 9, 'uri': 10, 'binary': 11, 'typeName': 12, 'methodName': 13,
    'propertyPath': 14, 'enum': 15, 'data': 16, 'fault': 17, 'managed': 18,
}
VERSION_KINDS = {'Lts': 0, 'Dev': 1, 'Feature': 2, 'Disabled': 3}
FIELD_ARRAY, FIELD_OPTIONAL, FIELD_READ_ONLY, FIELD_LINKABLE, FIELD_LINK = 1, 2, 4, 16, 32


class Line:
    def __init__(self, path, number, indent, words):
        self.path, self.number, self.indent = path, number, indent
        self.keyword = words[0]
        self.args = [w for w in words[1:] if '=' not in w]
        self.options = {}
        for w in words[1:]:
            if '=' in w:
                key, value = w.split('=', 1)
                self.options[key] = value

    def where(self):
        return '%s:%d' % (self.path, self.number)

    def fail(self, text):
        raise SchemaError('%s: %s' % (self.where(), text))

    def need(self, count, form):
        if len(self.args) != count:
            self.fail('expected "%s %s"' % (self.keyword, form))
        return self.args


def read_lines(path):
    lines = []
    with open(path, encoding='utf-8') as stream:
        for number, text in enumerate(stream, 1):
            text = text.split('#', 1)[0].rstrip()
            if not text.strip():
                continue
            indent = len(text) - len(text.lstrip())
            lines.append(Line(path, number, indent, text.split()))
    return lines


class TypeRecord:
    """A type-name record and what the registration declares of it."""

    def __init__(self, kind, name, wire, version, line, registration=None):
        self.kind, self.name, self.wire, self.version = kind, name, wire, version
        self.line, self.registration = line, registration
        self.base = None
        self.fields = []          # data: fields; managed: properties
        self.methods = []
        self.values = []
        self.leading = False
        self.abstract = False
        self.cls = None           # C++ class of a built-in or hand-written type
        self.external = False     # hand-written class, created by a registration
        self.typed = False
        self.array_class = None
        self.accessor = None      # accessor function named by the schema, else chosen


class Field:
    def __init__(self, name, type_name, flags, version, priv, line, accessor=None):
        self.name, self.type_name, self.flags, self.version, self.priv = name, type_name, flags, version, priv
        self.line = line
        self.type = None
        self.accessor = accessor  # stem of the field's accessors, else its capitalised name


class Method:
    def __init__(self, name, wire, version, priv, task, internal, line):
        self.name, self.wire, self.version, self.priv = name, wire, version, priv
        self.task, self.internal, self.line = task, internal, line
        self.overrides = []
        self.params = []
        self.result = None
        self.faults = []


class Registration:
    def __init__(self, path):
        self.path = path
        self.name = None
        self.key = None
        self.callback = None
        self.initializer = None
        self.accessor_file = None
        self.typed_all = False
        self.namespaces = []      # (dotted prefix, C++ namespace)
        self.types = []           # in declaration order
        self.order = 0


class VersionEntry:
    def __init__(self, line):
        self.name = line.args[0]
        opts = line.options
        self.ns = opts.get('ns', '')
        self.id = opts.get('id', '')
        self.task = opts.get('task', '')
        self.alt = opts.get('alt', '')
        if opts.get('kind') not in VERSION_KINDS:
            line.fail('version kind must be one of %s' % ', '.join(VERSION_KINDS))
        self.kind = VERSION_KINDS[opts['kind']]
        self.flags = int(opts.get('flags', '0'), 0)
        self.parents = []
        self.line = line


class Package:
    def __init__(self, path):
        self.path = path
        self.key = None
        self.depends = []
        self.versions = []
        self.first = self.marked = self.last = 0
        self.extra = -1
        self.registrations = []


ESCAPE = re.compile(r'%(..)')


def unescape_name(name, line):
    def byte(match):
        digits = match.group(1)
        if not re.fullmatch(r'[0-9A-Fa-f]{2}', digits):
            line.fail('"%%%s" in "%s" is no %%XX escape' % (digits, name))
        return chr(int(digits, 16))
    if name.count('%') != len(ESCAPE.findall(name)):
        line.fail('"%s" ends in an incomplete %%XX escape' % name)
    return ESCAPE.sub(byte, name)


def parse_field(line, kind_word):
    if len(line.args) != 4:
        line.fail('expected "%s NAME TYPE FLAGS VERSION [priv=P]"' % kind_word)
    name, type_name, flags, version = line.args
    name = unescape_name(name, line)
    try:
        flags = int(flags, 0)
    except ValueError:
        line.fail('flags must be a number')
    accessor = line.options.get('accessor')
    if accessor is not None and not IDENTIFIER.match(accessor):
        line.fail('accessor "%s" is no C++ identifier' % accessor)
    return Field(name, type_name, flags, version, line.options.get('priv'), line, accessor)


def parse_registration(path):
    reg = Registration(path)
    current = None
    method = None
    for line in read_lines(path):
        kw = line.keyword
        if line.indent == 0:
            method = None
            if kw == 'registration':
                reg.name = line.need(1, 'NAME key=K callback=C initializer=I')[0]
                for key in ('key', 'callback', 'initializer'):
                    if key not in line.options:
                        line.fail('registration needs %s=' % key)
                reg.key = line.options['key']
                reg.callback = line.options['callback']
                reg.initializer = line.options['initializer']
                reg.accessor_file = line.options.get('source', reg.name)
                reg.typed_all = line.options.get('typed') == 'all'
                current = None
            elif kw == 'namespace':
                prefix, cpp = line.need(2, 'DOTTED-PREFIX CPP-NAMESPACE')
                reg.namespaces.append((prefix, cpp))
            elif kw in ('builtin', 'data', 'fault', 'enum', 'managed'):
                if kw == 'builtin':
                    kind_word, name, wire, version = line.need(4, 'KIND NAME WIRE VERSION')
                    if kind_word not in KINDS:
                        line.fail('unknown kind "%s"' % kind_word)
                    kind = KINDS[kind_word]
                else:
                    name, wire, version = line.need(3, 'NAME WIRE VERSION')
                    kind = KINDS[kw]
                record = TypeRecord(kind, name, wire, version, line, None if kw == 'builtin' else reg)
                record.base = line.options.get('base')
                record.cls = line.options.get('class')
                record.array_class = line.options.get('arrayClass')
                record.external = kw != 'builtin' and record.cls is not None
                record.abstract = 'abstract' in line.options
                record.leading = 'leading' in line.options
                record.typed = line.options.get('typed') == 'yes'
                record.accessor = line.options.get('accessor')
                if record.accessor is not None and kw == 'builtin':
                    line.fail('a built-in type has no accessor of its own')
                if record.accessor is not None and not IDENTIFIER.match(record.accessor):
                    line.fail('accessor "%s" is no C++ identifier' % record.accessor)
                if kw in ('data', 'fault', 'managed') and record.base is None:
                    line.fail('%s needs base=' % kw)
                reg.types.append(record)
                current = record
            else:
                line.fail('unknown record "%s"' % kw)
            continue
        if current is None:
            line.fail('"%s" belongs to no type' % kw)
        if kw == 'field' and current.kind in (16, 17):
            current.fields.append(parse_field(line, kw))
        elif kw == 'property' and current.kind == 18:
            current.fields.append(parse_field(line, kw))
            if current.fields[-1].accessor is not None:
                line.fail('accessor= names the accessors of a data type\'s field only')
        elif kw == 'values' and current.kind == 15:
            current.values.extend(line.args)
        elif kw == 'method' and current.kind == 18:
            name, wire, version = line.need(3, 'NAME WIRE VERSION [priv=P] [task=1] [internal=1]')
            method = Method(name, wire, version, line.options.get('priv'),
                            line.options.get('task', '0') == '1', line.options.get('internal', '0') == '1', line)
            current.methods.append(method)
        elif kw in ('param', 'result', 'raises', 'override') and method is not None:
            if kw == 'param':
                method.params.append(parse_field(line, kw))
                if method.params[-1].accessor is not None:
                    line.fail('accessor= names the accessors of a data type\'s field only')
            elif kw == 'result':
                if len(line.args) != 3:
                    line.fail('expected "result TYPE FLAGS VERSION [priv=P]"')
                type_name, flags, version = line.args
                method.result = Field('result', type_name, int(flags, 0), version, line.options.get('priv'), line)
            elif kw == 'raises':
                method.faults.extend(line.args)
            else:
                type_name, priv = line.need(2, 'TYPE PRIVILEGE')
                method.overrides.append((type_name, priv))
        else:
            line.fail('"%s" does not belong here' % kw)
    if reg.name is None:
        raise SchemaError('%s: no registration record' % path)
    return reg


def parse_package(path):
    pkg = Package(path)
    entry = None
    for line in read_lines(path):
        kw = line.keyword
        if line.indent == 0:
            entry = None
            if kw == 'package':
                pkg.key = line.need(1, 'KEY')[0]
            elif kw == 'depends':
                pkg.depends.extend(line.args)
            elif kw == 'slots':
                try:
                    pkg.first = int(line.options['first'])
                    pkg.marked = int(line.options['marked'])
                    pkg.last = int(line.options['last'])
                    pkg.extra = int(line.options.get('extra', '-1'))
                except (KeyError, ValueError):
                    line.fail('expected "slots first=N marked=N last=N [extra=N]"')
            elif kw == 'version':
                line.need(1, 'NAME ns=N id=I task=T alt=A kind=K flags=F')
                entry = VersionEntry(line)
                pkg.versions.append(entry)
            else:
                line.fail('unknown record "%s"' % kw)
        elif kw == 'parent' and entry is not None:
            entry.parents.extend(line.args)
        else:
            line.fail('"%s" does not belong here' % kw)
    if pkg.key is None:
        raise SchemaError('%s: no package record' % path)
    return pkg


def load(paths):
    """Every *.pschema and *.pversions below the given folders; registrations
    are ordered by their file names (a leading number orders them)."""
    registrations, packages = [], {}
    files = []
    for root in paths:
        for folder, _, names in os.walk(root):
            files.extend(os.path.join(folder, n) for n in names)
    for path in sorted(files, key=lambda p: (os.path.basename(p), p)):
        if path.endswith('.pschema'):
            registrations.append(parse_registration(path))
        elif path.endswith('.pversions'):
            pkg = parse_package(path)
            if pkg.key in packages:
                raise SchemaError('%s: package "%s" already declared in %s' % (path, pkg.key, packages[pkg.key].path))
            packages[pkg.key] = pkg
    for order, reg in enumerate(registrations):
        reg.order = order
        if reg.key not in packages:
            raise SchemaError('%s: package "%s" has no versions file' % (reg.path, reg.key))
        packages[reg.key].registrations.append(reg)
    return registrations, packages


IDENTIFIER = re.compile(r'[A-Za-z_][A-Za-z0-9_]*$')
