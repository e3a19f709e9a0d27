"""Resolves and checks a loaded schema: every reference, base chains,
versions, method wire names and task flags, and works out the C++ names and
which types get a typed class."""

from schema import SchemaError, FIELD_ARRAY, FIELD_LINK, VERSION_KINDS

KEYWORDS = set('''alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t
char32_t class compl const constexpr const_cast continue decltype default delete do double dynamic_cast
else enum explicit export extern false float for friend goto if inline int long mutable namespace new
noexcept not not_eq nullptr operator or or_eq private protected public register reinterpret_cast return
short signed sizeof static static_assert static_cast struct switch template this thread_local throw true
try typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
NULL EOF TRUE FALSE'''.split())

RESULT_NONE_VERSION = 'pandl.version.version0'


def identifier(text):
    out = ''.join(c if c.isalnum() or c == '_' else '_' for c in text)
    if not out or out[0].isdigit():
        out = '_' + out
    if out in KEYWORDS:
        out += '_'
    return out


def capitalise(text):
    return text[:1].upper() + text[1:]


def type_start(parts):
    """Index of a dotted name's first type component: the first capitalised one
    after the namespace key (the last component when none is)."""
    for index in range(1, len(parts)):
        if parts[index][:1].isupper():
            return index
    return len(parts) - 1


class Model:
    def __init__(self, registrations, packages, emitted):
        self.registrations = registrations
        self.packages = packages
        self.emitted = emitted            # registrations this run writes
        self.types = {}
        self.namespaces = []
        self.errors = []
        self.cpp_names = {}
        self.outers = {}
        self.nested = {}          # outer type name -> the typed types declared in its class
        for reg in registrations:
            self.namespaces.extend(reg.namespaces)
            for record in reg.types:
                if record.name in self.types:
                    other = self.types[record.name]
                    self.error(record.line, 'type "%s" already declared at %s' % (record.name, other.line.where()))
                    continue
                self.types[record.name] = record
        self.namespaces.sort(key=lambda pair: -len(pair[0]))

    def error(self, line, text):
        self.errors.append('%s: %s' % (line.where(), text))

    # ---- checks -------------------------------------------------------

    def check(self):
        self.check_packages()
        for reg in self.registrations:
            declared = self.visible_versions(reg.key)
            for record in reg.types:
                self.check_type(record, declared)
        self.check_builtins()
        self.check_cycles()
        self.check_wire_names()
        self.check_type_wire_names()
        self.check_identifiers()
        if self.errors:
            raise SchemaError('\n'.join(self.errors))
        self.choose_typed()
        self.check_class_scopes()
        if self.errors:
            raise SchemaError('\n'.join(self.errors))

    def check_packages(self):
        for pkg in self.packages.values():
            for dep in pkg.depends:
                if dep not in self.packages:
                    self.errors.append('%s: package "%s" depends on unknown package "%s"' % (pkg.path, pkg.key, dep))
            names = set()
            for entry in pkg.versions:
                if entry.name in names:
                    self.error(entry.line, 'version "%s" declared twice' % entry.name)
                names.add(entry.name)
                if entry.flags & 1:
                    self.error(entry.line, 'version "%s" has the internal flag bit' % entry.name)
            for entry in pkg.versions:
                for parent in entry.parents:
                    if parent not in self.visible_versions(pkg.key):
                        self.error(entry.line, 'undeclared parent version "%s"' % parent)

    def visible_versions(self, key, seen=None):
        seen = seen if seen is not None else set()
        if key in seen or key not in self.packages:
            return set()
        seen.add(key)
        pkg = self.packages[key]
        names = {entry.name for entry in pkg.versions}
        for dep in pkg.depends:
            names |= self.visible_versions(dep, seen)
        return names

    def disabled_versions(self):
        """The versions of kind Disabled: no server serves them and no other version includes them."""
        return {entry.name for pkg in self.packages.values() for entry in pkg.versions
                if entry.kind == VERSION_KINDS['Disabled']}

    def all_versions(self):
        return {entry.name for pkg in self.packages.values() for entry in pkg.versions}

    def check_version(self, line, version, declared, what):
        if version not in declared:
            self.error(line, 'undeclared version "%s" for %s' % (version, what))

    def resolve(self, line, name, what):
        record = self.types.get(name)
        if record is None:
            self.error(line, 'unresolved reference "%s" (%s)' % (name, what))
        return record

    def check_builtins(self):
        everything = self.all_versions()
        for record in self.types.values():
            if record.registration is None and record.version not in everything:
                self.error(record.line, 'undeclared version "%s" for %s' % (record.version, record.name))

    def check_field(self, field, declared, owner):
        field.type = self.resolve(field.line, field.type_name, '%s of %s' % (field.name, owner))
        self.check_version(field.line, field.version, declared, '%s of %s' % (field.name, owner))
        if field.type is not None and field.flags & FIELD_LINK and field.type.kind not in (16, 17):
            self.error(field.line, 'link field "%s" must name a data object type' % field.name)

    def check_type(self, record, declared):
        self.check_version(record.line, record.version, declared, record.name)
        if record.base is not None:
            base = self.resolve(record.line, record.base, 'base of %s' % record.name)
            if base is not None:
                wanted = {16: (16,), 17: (16, 17), 18: (18,)}[record.kind]
                if base.kind not in wanted:
                    self.error(record.line, 'base "%s" of %s has the wrong kind' % (base.name, record.name))
                if record.kind == 17 and base.kind == 16 and base.name != 'pandl.DynamicData':
                    self.error(record.line, 'fault %s must derive from a fault' % record.name)
        stems = {}
        for field in record.fields:
            self.check_field(field, declared, record.name)
            stem = field.accessor or capitalise(field.name)
            if record.kind != 18 and stem in stems:
                self.error(field.line, 'fields "%s" and "%s" of %s share the accessor name "%s"'
                           % (stems[stem].name, field.name, record.name, stem))
            stems.setdefault(stem, field)
        if record.kind == 15 and not record.values:
            self.error(record.line, 'enumeration %s has no values' % record.name)
        for method in record.methods:
            owner = '%s.%s' % (record.name, method.name)
            self.check_version(method.line, method.version, declared, owner)
            for param in method.params:
                self.check_field(param, declared, owner)
            if method.result is not None:
                self.check_field(method.result, declared, owner)
            for fault in method.faults:
                target = self.resolve(method.line, fault, 'fault of %s' % owner)
                if target is not None and target.kind != 17:
                    self.error(method.line, '"%s" raised by %s is not a fault' % (fault, owner))
            for type_name, _ in method.overrides:
                self.resolve(method.line, type_name, 'privilege override of %s' % owner)
            if method.task != method.wire.endswith('_Task'):
                self.error(method.line, 'task flag of %s disagrees with its wire name "%s"' % (owner, method.wire))

    def check_cycles(self):
        for record in self.types.values():
            seen = []
            current = record
            while current is not None and current.base is not None:
                if current.name in seen:
                    self.error(record.line, 'base cycle: %s' % ' -> '.join(seen + [current.name]))
                    break
                seen.append(current.name)
                current = self.types.get(current.base)

    def check_wire_names(self):
        used = {}
        for reg in self.registrations:
            for record in reg.types:
                for method in record.methods:
                    key = (method.version, method.wire)
                    if key in used:
                        self.error(method.line, 'method wire name "%s" repeated in version "%s" (first at %s)'
                                   % (method.wire, method.version, used[key].line.where()))
                    else:
                        used[key] = method

    def check_type_wire_names(self):
        """No two types of one package key share a wire name (the built-in types may)."""
        used = {}
        for reg in self.registrations:
            for record in reg.types:
                if record.registration is None:
                    continue
                key = (reg.key, record.wire)
                if key in used:
                    other = used[key]
                    self.error(record.line, 'type wire name "%s" of %s is already used by %s at %s (package "%s")'
                               % (record.wire, record.name, other.name, other.line.where(), reg.key))
                else:
                    used[key] = record

    def check_identifiers(self):
        """Distinct type names keep distinct C++ names: classes, record names, and
        no class where another type's names have a namespace."""
        classes, records = {}, {}
        for reg in self.registrations:
            for record in reg.types:
                ident = identifier(record.name.replace('.', '_'))
                if ident in records:
                    other = records[ident]
                    self.error(record.line, 'type %s and %s at %s map to one C++ identifier "%s"'
                               % (record.name, other.name, other.line.where(), ident))
                else:
                    records[ident] = record
                if record.registration is None or record.external:
                    continue
                try:
                    cpp = self.cpp_name(record.name)
                except SchemaError as error:
                    self.errors.append(str(error))
                    continue
                if cpp in classes:
                    other = classes[cpp]
                    self.error(record.line, 'type %s and %s at %s map to one C++ name "%s"'
                               % (record.name, other.name, other.line.where(), cpp))
                else:
                    classes[cpp] = record
        self.classes = classes

    def check_class_scopes(self):
        """No namespace where a class is: a type's package namespace (its accessor's)
        is no class, and a typed type sits in a class only by nesting in it."""
        for cpp, record in sorted(self.classes.items()):
            parts = cpp.split('::')
            dotted = record.name.split('.')
            package_parts = len(parts) - (len(dotted) - type_start(dotted))
            for count in range(1, len(parts)):
                outer = self.classes.get('::'.join(parts[:count]))
                if outer is None or not outer.typed:
                    continue
                if count > package_parts and (not record.typed or self.nests_within(record, outer)):
                    continue
                self.error(record.line, 'type %s sits in C++ namespace "%s", the class of type %s at %s'
                           % (record.name, '::'.join(parts[:count]), outer.name, outer.line.where()))

    def nests_within(self, record, outer):
        while self.nests_in_class(record):
            record = self.outer_of(record)
            if record is outer:
                return True
        return False

    # ---- names and typed classes --------------------------------------

    def cpp_name(self, name):
        """Package components map through the namespace lines (the longest prefix;
        components it leaves are capitalised), type components keep their case."""
        cached = self.cpp_names.get(name)
        if cached is not None:
            return cached
        record = self.types.get(name)
        if record is not None and record.cls:
            return record.cls
        parts = name.split('.')
        start = type_start(parts)
        package = '.'.join(parts[:start])
        for prefix, cpp in self.namespaces:
            if package == prefix or package.startswith(prefix + '.'):
                rest = parts[len(prefix.split('.')):start]
                out = '::'.join([cpp] + [identifier(capitalise(part)) for part in rest] +
                                [identifier(part) for part in parts[start:]])
                self.cpp_names[name] = out
                return out
        raise SchemaError('%s: no C++ namespace for "%s"' % (record.line.where() if record else '?', name))

    def outer_of(self, record):
        """The type a nested type sits in, or None."""
        if record.name in self.outers:
            return self.outers[record.name]
        parts = record.name.split('.')
        found = None
        for count in range(len(parts) - 1, 0, -1):
            found = self.types.get('.'.join(parts[:count]))
            if found is not None:
                break
        self.outers[record.name] = found
        return found

    def choose_typed(self):
        for record in self.types.values():
            if record.registration is None or record.external:
                record.typed = True
            elif record.kind in (15, 17) or record.registration.typed_all:
                record.typed = True
        changed = True
        while changed:
            changed = False
            for record in self.types.values():
                if record.typed and record.base:
                    base = self.types[record.base]
                    if not base.typed:
                        base.typed = True
                        changed = True
                # A typed type below a class nests in it: the types between get classes too.
                if record.typed and record.registration is not None and not record.external:
                    between = []
                    outer = self.outer_of(record)
                    while outer is not None and not outer.typed:
                        between.append(outer)
                        outer = self.outer_of(outer)
                    if outer is not None and between and outer.registration is not None and not outer.external:
                        for other in between:
                            other.typed = True
                        changed = True
        for record in self.types.values():
            if record.typed and record.registration is not None and not record.external \
                    and self.nests_in_class(record):
                self.nested.setdefault(self.outer_of(record).name, []).append(record)

    def nests_in_class(self, record):
        outer = self.outer_of(record)
        return outer is not None and outer.typed and outer.registration is not None and not outer.external \
            and outer.kind in (16, 17, 18)

    def storage_kind(self, field):
        """The kind the value is stored as: links hold strings."""
        if field.flags & FIELD_LINK:
            return 8
        return field.type.kind

    def is_array(self, field):
        return bool(field.flags & FIELD_ARRAY)

    def registration_totals(self, reg):
        data = faults = enums = managed = fields = props = methods = params = 0
        for record in reg.types:
            if record.registration is None:
                continue
            if record.kind in (16, 17):
                data += 1
                faults += record.kind == 17
                fields += len(record.fields)
            elif record.kind == 15:
                enums += 1
            elif record.kind == 18:
                managed += 1
                props += len(record.fields)
                methods += len(record.methods)
                params += sum(len(m.params) for m in record.methods)
        return ('%s: %d data types (%d faults), %d enumerations, %d managed types, %d fields, '
                '%d properties, %d methods, %d parameters' %
                (reg.name, data, faults, enums, managed, fields, props, methods, params))
