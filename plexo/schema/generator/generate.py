#!/usr/bin/env python3
"""Generates the C++ of schema packages.

generate.py --name NAME --out DIR --emit DIR... [--import DIR...] [--include HEADER...]

Reads every *.pschema and *.pversions below the --emit and --import folders,
checks the whole schema, and writes into DIR the header NAME.h, one source
per emitted registration and one per emitted package key. Types of the
imported folders are only referred to; their code comes from another run,
whose header is named with --include. Exits 1 with one line per fault."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from schema import SchemaError, load  # noqa: E402
from model import Model, capitalise, identifier  # noqa: E402
from emit import SourceEmitter  # noqa: E402


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding='utf-8') as stream:
            if stream.read() == text:
                return
    with open(path, 'w', encoding='utf-8') as stream:
        stream.write(text)


def assign_accessors(model):
    """Get<Name>Type in the type's package namespace; a name used twice there
    joins the nested components instead."""
    chosen = {}
    for reg in model.registrations:
        for record in reg.types:
            record.home = reg
            if record.registration is None:
                continue
            cpp = model.cpp_name(record.name).split('::')
            dotted = record.name.split('.')
            type_parts = 0
            for part in reversed(dotted):
                if part[:1].isupper():
                    type_parts += 1
                else:
                    break
            type_parts = max(1, type_parts)
            namespace = '::'.join(cpp[:len(cpp) - type_parts])
            name = '%s::Get%sType' % (namespace, identifier(capitalise(dotted[-1])))
            if name in chosen:
                name = '%s::Get%sType' % (namespace, ''.join(identifier(capitalise(p)) for p in dotted[-type_parts:]))
            chosen[name] = record
            record.accessor_name = name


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
        registrations, packages = load(args.imports + args.emit)
        emit_roots = [os.path.abspath(p) for p in args.emit]
        emitted = [r for r in registrations if any(os.path.abspath(r.path).startswith(root + os.sep)
                                                    for root in emit_roots)]
        model = Model(registrations, packages, emitted)
        model.check()
        assign_accessors(model)
        keys = [k for k in packages if any(r in emitted for r in packages[k].registrations)]
        files = ['%s.h' % args.name] + ['%s_%s.cpp' % (args.name, identifier(r.name)) for r in emitted] + \
                ['%s_package_%s.cpp' % (args.name, identifier(k.replace('.', '_'))) for k in sorted(keys)] + \
                ['%s_static.cpp' % args.name]
        if args.list:
            print(';'.join(os.path.join(args.out, f) for f in files))
            return 0
        os.makedirs(args.out, exist_ok=True)
        emitter = SourceEmitter(model, args.name, args.include)
        header_name = '%s.h' % args.name
        sources = {header_name: emitter.header()}
        for reg in emitted:
            sources['%s_%s.cpp' % (args.name, identifier(reg.name))] = emitter.registration_source(reg, header_name)
        for key in sorted(keys):
            sources['%s_package_%s.cpp' % (args.name, identifier(key.replace('.', '_')))] = \
                emitter.package_source(packages[key], header_name)
        sources['%s_static.cpp' % args.name] = emitter.static_source(sorted(keys), header_name)
        for name, text in sources.items():
            write_if_changed(os.path.join(args.out, name), text)
        for key in sorted(keys):
            print('schema ' + model.package_totals(key))
        return 0
    except SchemaError as error:
        for line in str(error).splitlines():
            print('schema error: ' + line, file=sys.stderr)
        return 1


if __name__ == '__main__':
    sys.exit(main())
