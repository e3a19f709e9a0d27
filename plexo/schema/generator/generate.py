#!/usr/bin/env python3
"""Generates the C++ of schema packages.

generate.py --name NAME --out DIR --emit DIR... [--import [RUN=]DIR...] [--include HEADER...]

Reads every *.pschema and *.pversions below the --emit and --import folders,
checks the whole schema, and writes into DIR the files that layout.py names:
a header per emitted registration, NAME.h over them, the sources of each
registration and one per emitted package key. Types of the imported folders
are only referred to; their code comes from another run: RUN=DIR names that
run, whose registration headers are then included one by one, else the
--include headers stand for all of them. Prints to stderr the totals of each
registration whose totals changed since the last run (kept in
DIR/NAME/totals.txt). Exits 1 with one line per fault."""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from schema import SchemaError, load  # noqa: E402
from model import Model, capitalise, identifier, type_start  # noqa: E402
from emit import SourceEmitter  # noqa: E402
from layout import Layout  # noqa: E402


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding='utf-8') as stream:
            if stream.read() == text:
                return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w', encoding='utf-8') as stream:
        stream.write(text)


def assign_accessors(model):
    """Get<Name>Type in the type's package namespace, the names the schema gives
    first, then top-level types; a nested type whose name is taken there joins its
    type components instead."""
    chosen = {}
    pending = []
    for reg in model.registrations:
        for record in reg.types:
            record.home = reg
            if record.registration is not None:
                dotted = record.name.split('.')
                rank = 0 if record.accessor else 1 if len(dotted) - type_start(dotted) == 1 else 2
                pending.append((rank, record))
    for _, record in sorted(pending, key=lambda entry: entry[0]):
        cpp = model.cpp_name(record.name).split('::')
        dotted = record.name.split('.')
        type_parts = len(dotted) - type_start(dotted)
        namespace = '::'.join(cpp[:len(cpp) - type_parts])
        if record.accessor:
            name = '%s::%s' % (namespace, record.accessor)
        else:
            name = '%s::Get%sType' % (namespace, identifier(capitalise(dotted[-1])))
        if name in chosen and not record.accessor:
            name = '%s::Get%sType' % (namespace, ''.join(identifier(capitalise(p)) for p in dotted[-type_parts:]))
        if name in chosen:
            raise SchemaError('%s: type accessor %s of %s is already that of %s at %s' % (
                record.line.where(), name, record.name, chosen[name].name, chosen[name].line.where()))
        chosen[name] = record
        record.accessor_name = name


def check_header_cycles(deps):
    """deps: registration -> {registration whose header it includes: type that needs it}."""
    state = {}

    def visit(reg, path):
        state[reg] = 1
        for dep, why in deps.get(reg, {}).items():
            if state.get(dep) == 1:
                chain = path[path.index(dep):] + [dep] if dep in path else [reg, dep]
                steps = []
                for a, b in zip(chain, chain[1:]):
                    steps.append('%s (%s at %s needs %s)' % (a.name, deps[a][b].name, deps[a][b].line.where(), b.name))
                raise SchemaError('%s: registrations whose headers need each other: %s'
                                  % (reg.path, ' -> '.join(steps)))
            if state.get(dep) is None:
                visit(dep, path + [dep])
        state[reg] = 2

    for reg in deps:
        if state.get(reg) is None:
            visit(reg, [reg])


def report_totals(model, emitted, path):
    """Prints the totals that are new or changed since the last run."""
    lines = [model.registration_totals(reg) for reg in emitted]
    old = []
    if os.path.exists(path):
        with open(path, encoding='utf-8') as stream:
            old = stream.read().splitlines()
    for line in lines:
        if line not in old:
            print('schema ' + line, file=sys.stderr)
    write_if_changed(path, ''.join(line + '\n' for line in lines))


IMPORT_RUN = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)=(.+)$')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--name', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--emit', nargs='+', required=True)
    parser.add_argument('--import', dest='imports', nargs='*', default=[])
    parser.add_argument('--include', nargs='*', default=[])
    parser.add_argument('--list', action='store_true', help='print the files it would write')
    args = parser.parse_args()
    try:
        roots = []                        # (absolute folder, run name or None)
        for item in args.imports:
            match = IMPORT_RUN.match(item)
            roots.append((os.path.abspath(match.group(2)), match.group(1)) if match else (os.path.abspath(item), None))
        roots += [(os.path.abspath(p), args.name) for p in args.emit]
        registrations, packages = load([root for root, _ in roots])
        runs = {}
        for reg in registrations:
            for root, run in roots:
                if os.path.abspath(reg.path).startswith(root + os.sep):
                    runs[reg] = run
        emitted = [r for r in registrations if runs.get(r) == args.name]
        model = Model(registrations, packages, emitted)
        model.check()
        assign_accessors(model)
        keys = sorted(k for k in packages if any(r in emitted for r in packages[k].registrations))
        layout = Layout(args.name, emitted, runs, args.include)
        if args.list:
            print(';'.join(os.path.join(args.out, f) for f in layout.files(keys)))
            return 0
        emitter = SourceEmitter(model, args.name, args.include, layout)
        sources = {'%s.h' % args.name: emitter.umbrella(emitted, keys)}
        deps = {}
        for reg in emitted:
            sources[layout.header_file(reg)], deps[reg] = emitter.header(reg)
        check_header_cycles(deps)
        for reg in emitted:
            for name, records, main in layout.units(reg):
                sources[name] = emitter.main_source(reg, records) if main else emitter.unit_source(reg, records)
        for key in keys:
            sources[layout.package_file(key)] = emitter.package_source(packages[key])
        sources[layout.static_file()] = emitter.static_source(keys)
        for name, text in sources.items():
            write_if_changed(os.path.join(args.out, name), text)
        report_totals(model, emitted, os.path.join(args.out, args.name, 'totals.txt'))
        return 0
    except SchemaError as error:
        for line in str(error).splitlines():
            print('schema error: ' + line, file=sys.stderr)
        return 1


if __name__ == '__main__':
    sys.exit(main())
