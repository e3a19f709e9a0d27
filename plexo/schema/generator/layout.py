"""Names the files of a run and cuts each registration's code into sources.

Into the output folder (included as INCLUDE_ROOT) a run NAME writes:
  NAME.h                      every registration's header and the package registration functions
  NAME/REG.h                  registration REG: its typed classes and type accessors
  NAME/REG.cpp                its type-name records, type table, callback and accessors
  NAME/REG.typedN.cpp         descriptors and bindings of about TYPED_PER_UNIT typed types
  NAME/REG.genericN.cpp       the same for about GENERIC_PER_UNIT types without a class
  NAME_package_KEY.cpp        versions and registration of one package key
  NAME_static.cpp             the static initialiser that registers the keys before main
A registration that fits in one unit keeps everything in NAME/REG.cpp."""

import re

from schema import SchemaError
from model import identifier

# Typed types (classes, enumerations, typed managed interfaces) per source: a
# unit of 100 compiles in 20 to 30 s within 0.8 GB.
TYPED_PER_UNIT = 100
# Types bound through the generic tables per source: each costs about a third
# of a typed one.
GENERIC_PER_UNIT = 300
INCLUDE_ROOT = 'plexo/schema'

FILE_NAME = re.compile(r'[A-Za-z0-9_][A-Za-z0-9_.-]*$')


def created(reg):
    """The type table's order: data and fault types, enumerations, managed types."""
    types = [r for r in reg.types if r.registration is reg]
    return ([r for r in types if r.kind in (16, 17)] + [r for r in types if r.kind == 15] +
            [r for r in types if r.kind == 18])


def cut(records, size):
    """Consecutive groups of at most size records, of nearly equal length."""
    if not records:
        return []
    count = -(-len(records) // size)
    per, extra = divmod(len(records), count)
    out, start = [], 0
    for index in range(count):
        end = start + per + (1 if index < extra else 0)
        out.append(records[start:end])
        start = end
    return out


class Layout:
    def __init__(self, name, emitted, runs, includes, typed_per_unit=TYPED_PER_UNIT,
                 generic_per_unit=GENERIC_PER_UNIT):
        self.name = name
        self.emitted = emitted
        self.runs = runs                  # registration -> name of the run that emits it (None: unknown)
        self.includes = includes          # headers of imported runs whose registrations have no run name
        self.typed_per_unit = typed_per_unit
        self.generic_per_unit = generic_per_unit
        seen = {}
        for reg in emitted:
            if not FILE_NAME.match(reg.name):
                raise SchemaError('%s: registration name "%s" cannot name a file' % (reg.path, reg.name))
            if reg.name in seen:
                raise SchemaError('%s: registration "%s" already declared in %s' % (reg.path, reg.name, seen[reg.name]))
            seen[reg.name] = reg.path

    def header_file(self, reg):
        return '%s/%s.h' % (self.name, reg.name)

    def headers_of(self, regs):
        """The include paths of the registrations' headers, in order, once each."""
        out = []
        for reg in regs:
            run = self.runs.get(reg)
            paths = ['%s/%s/%s.h' % (INCLUDE_ROOT, run, reg.name)] if run else self.includes
            out += [p for p in paths if p not in out]
        return out

    def units(self, reg):
        """[(file, types, main)]: the main source first, then the units of the typed
        and of the other types, each in type-table order."""
        types = created(reg)
        typed = [r for r in types if r.typed]
        generic = [r for r in types if not r.typed]
        groups = [('typed', g) for g in cut(typed, self.typed_per_unit)] + \
                 [('generic', g) for g in cut(generic, self.generic_per_unit)]
        main = '%s/%s.cpp' % (self.name, reg.name)
        if len(typed) * self.generic_per_unit + len(generic) * self.typed_per_unit <= \
                self.typed_per_unit * self.generic_per_unit:
            return [(main, types, True)]
        out = [(main, [], True)]
        numbers = {}
        for kind, group in groups:
            numbers[kind] = numbers.get(kind, 0) + 1
            out.append(('%s/%s.%s%d.cpp' % (self.name, reg.name, kind, numbers[kind]), group, False))
        return out

    def package_file(self, key):
        return '%s_package_%s.cpp' % (self.name, identifier(key.replace('.', '_')))

    def static_file(self):
        return '%s_static.cpp' % self.name

    def files(self, keys):
        out = ['%s.h' % self.name]
        for reg in self.emitted:
            out.append(self.header_file(reg))
            out += [unit[0] for unit in self.units(reg)]
        out += [self.package_file(key) for key in keys]
        out.append(self.static_file())
        return out
