"""Writes the C++ of a checked schema: per registration a header with its
typed classes (each managed interface with its client stub) and type
accessors, a main source (type-name records, type table, callback and
accessors) and the units that hold the descriptors, binding functions and
stub operations of its types (layout.py cuts them); per package key one
source (version records, package record and the registration function) and
one static initialiser for the run."""

from schema import SchemaError, FIELD_ARRAY, FIELD_OPTIONAL, FIELD_LINK
from model import identifier, capitalise, RESULT_NONE_VERSION
from layout import created

SCALAR_TYPES = {1: 'bool', 2: 'int8_t', 3: 'int16_t', 4: 'int32_t', 5: 'int64_t', 6: 'float', 7: 'double',
                8: 'std::string', 9: 'Lattix::System::DateTime', 10: 'std::string', 11: 'Plexo::Binary',
                12: 'std::string', 13: 'std::string', 14: 'std::string', 15: 'int32_t'}
ARRAY_ELEMENTS = {1: 'bool', 2: 'int8_t', 3: 'int16_t', 4: 'int32_t', 5: 'int64_t', 6: 'float', 7: 'double',
                  8: 'std::string', 9: 'Lattix::System::DateTime', 10: 'std::string', 11: 'Plexo::Binary',
                  12: 'Plexo::TypeName', 13: 'Plexo::MethodName', 14: 'Plexo::PropertyPath'}
# The class a single value of a primitive kind is boxed as.
BOX_CLASSES = {**ARRAY_ELEMENTS, 10: 'Plexo::Uri'}
TEXT_KINDS = (8, 10, 12, 13, 14)
OBJECT_KINDS = (0, 16, 17, 18)


def mangle_class(cpp):
    """The name typeid gives a class of that qualified name (Itanium ABI)."""
    parts = cpp.split('::')
    encoded = ''.join('%d%s' % (len(p), p) for p in parts)
    return encoded if len(parts) == 1 else 'N%sE' % encoded


def mangle_data_array(cpp):
    """typeid's name of Plexo::DataArray<cpp>: "Plexo" is substitution S_ inside the argument."""
    parts = cpp.split('::')
    if parts[0] == 'Plexo':
        argument = 'NS_%sE' % ''.join('%d%s' % (len(p), p) for p in parts[1:])
    else:
        argument = mangle_class(cpp)
    return 'N5Plexo9DataArrayI%sEE' % argument


def cstr(text):
    if text is None:
        return 'nullptr'
    return '"%s"' % text.replace('\\', '\\\\').replace('"', '\\"')


class Emitter:
    def __init__(self, model, name, includes, layout):
        self.m = model
        self.name = name                  # name of the run
        self.includes = includes          # headers of imported schema runs
        self.layout = layout
        self.start_unit()

    def start_unit(self):
        """Forgets what the previous file named: each file declares what it uses."""
        self.used = set()                 # types whose generated C++ class or enum is named
        self.refs_used = set()
        self.arrays_used = set()
        self.accessors_used = set()
        self.stubs_used = set()           # typed managed types whose stub factory is named

    # ---- names --------------------------------------------------------

    def ref(self, record):
        """The C++ name of a type's type-name record."""
        self.refs_used.add(record.name)
        return 'Plexo::Schema::Records::' + identifier(record.name.replace('.', '_'))

    def cls(self, record):
        if record.registration is not None and not record.external:
            self.used.add(record.name)
        return self.m.cpp_name(record.name)

    def short(self, record):
        return self.cls(record).split('::')[-1]

    def namespace_of(self, record):
        return '::'.join(self.cls(record).split('::')[:-1])

    def ident(self, record):
        return identifier(record.name.replace('.', '_'))

    def value_class(self, record):
        """The class that values of a data or fault type are held as."""
        if record.typed:
            return self.cls(record)
        base = self.m.types[record.base]
        while not base.typed:
            base = self.m.types[base.base]
        return self.cls(base) if base.kind in (16, 17) else 'Plexo::DataObject'

    def element_class(self, field):
        kind = self.m.storage_kind(field)
        if kind == 0:
            return 'Plexo::Any'
        if kind == 18:
            return 'Plexo::MoRef'
        return self.value_class(field.type)

    def array_class(self, field):
        kind = self.m.storage_kind(field)
        if kind in ARRAY_ELEMENTS:
            return 'Plexo::Array<%s>' % ARRAY_ELEMENTS[kind]
        if kind == 15:
            return 'Plexo::Array<%s>' % self.cls(field.type)
        if kind in (16, 17) and not field.type.typed:
            return 'Plexo::DataArrayBase'
        return 'Plexo::DataArray<%s>' % self.element_class(field)

    def array_create(self, field):
        kind = self.m.storage_kind(field)
        if kind in (16, 17):
            target = field.type
            if target.typed:
                return '[]() -> Plexo::Any* { return Plexo::DataArray<%s>::Create(); }' % self.cls(target)
            return '[]() -> Plexo::Any* { return %s(); }' % self.array_factory_name(target)
        return '[]() -> Plexo::Any* { return %s::Create(); }' % self.array_class(field)

    def array_length(self, field):
        return '&Plexo::Schema::ArrayLength<%s>' % self.array_class(field)

    def array_factory_name(self, record):
        self.arrays_used.add(record.name)
        return 'Plexo::Schema::Generated::CreateArrayOf_' + self.ident(record)

    def accessor(self, record):
        self.accessors_used.add(record.name)
        return record.accessor_name

    def box_class(self, field):
        """The class of a boxed value of a primitive or enumeration field."""
        kind = self.m.storage_kind(field)
        return self.cls(field.type) if kind == 15 else BOX_CLASSES[kind]

    def stub_factory(self, record):
        """The stub factory of a managed type: its own stub's, else that of its nearest base
        with an interface class, else the generic stub's."""
        current = record
        while current is not None and current.kind == 18:
            if current.typed and self.generated(current):
                self.stubs_used.add(current.name)
                return '&Plexo::Schema::Generated::CreateStub_' + self.ident(current)
            current = self.m.types.get(current.base) if current.base else None
        return '&Plexo::CreateGenericStub'

    # Accessors the data-object and fault base classes already declare.
    RESERVED_STEMS = {'Type', 'DataObjectType', 'StaticType'}
    RESERVED_FAULT_STEMS = RESERVED_STEMS | {'Message', 'FaultCause', 'FaultMessage', 'FaultMessageStorage'}

    def field_stem(self, record, field):
        """The name in a field's Get/Set/IsSet/Unset accessors: the stem the schema gives, else
        the capitalised field name, with "Field" appended where it would hide an accessor of the
        base classes (a field "type")."""
        stem = field.accessor or capitalise(field.name)
        reserved = self.RESERVED_FAULT_STEMS if record.kind == 17 else self.RESERVED_STEMS
        return stem + 'Field' if stem in reserved else stem

    # ---- field shapes -------------------------------------------------

    def shape(self, field):
        """(member type, getter return, setter parameter) of a field."""
        kind = self.m.storage_kind(field)
        optional = bool(field.flags & FIELD_OPTIONAL)
        if self.m.is_array(field):
            arr = self.array_class(field)
            return 'Plexo::Schema::ObjectSlot', arr + '*', arr + '*'
        if kind in OBJECT_KINDS:
            c = self.element_class(field)
            return 'Plexo::Schema::ObjectSlot', c + '*', c + '*'
        scalar = SCALAR_TYPES[kind]
        if kind == 15:
            value = self.cls(field.type)
        else:
            value = scalar
        by_ref = kind in (8, 9, 10, 11, 12, 13, 14)
        get = ('const %s&' % value) if by_ref else value
        param = ('const %s&' % value) if by_ref else value
        member = ('Plexo::Schema::OptionalValue<%s>' % scalar) if optional else scalar
        return member, get, param

    def member(self, field):
        return identifier(field.name) + '_'

    def accept(self, field):
        kind = self.m.storage_kind(field)
        if kind == 0 and not self.m.is_array(field):
            return 'nullptr', cstr('anyType')
        if self.m.is_array(field):
            # URI arrays are string arrays, as the type system makes them.
            name = (field.type.name if kind not in (8, 10) else 'string') + '[]'
            if kind == 0:
                name = 'anyType[]'
            if kind == 18:
                # References of every managed type travel in one array class.
                name = 'ManagedObjectReference[]'
            return '&Plexo::Schema::AcceptArrayNamed', cstr(name)
        if kind == 18:
            return '&Plexo::Schema::AcceptMoRef', cstr('ManagedObjectReference')
        return '&Plexo::Schema::AcceptDataNamed', cstr(field.type.name)

    # ---- header -------------------------------------------------------

    RUNTIME_HEADERS = ['lattix/main/Exception.h', 'lattix/main/Ref.h', 'lattix/system/DateTime.h',
                       'plexo/schema/FieldStorage.h', 'plexo/schema/SchemaRuntime.h', 'plexo/typeSystem/Array.h',
                       'plexo/typeSystem/DataArray.h', 'plexo/typeSystem/EnumBinding.h',
                       'plexo/typeSystem/ManagedObject.h', 'plexo/typeSystem/MethodFault.h',
                       'plexo/typeSystem/MoRef.h', 'plexo/typeSystem/Primitive.h',
                       'plexo/typeSystem/types/DataObjectType.h', 'plexo/typeSystem/types/EnumType.h',
                       'plexo/typeSystem/types/ManagedObjectType.h', 'plexo/rpc/client/StubImpl.h']

    def generated(self, record):
        """Whether the type has a class or enumeration written by a schema run."""
        return record.registration is not None and not record.external

    def header(self, reg):
        """One registration's typed classes, type accessors and StaticType of its
        enumerations. It includes the headers that define its classes' bases and
        the outer classes of nested types it names, and declares the other classes
        it names. Returns the text and {registration: type that needs its header}."""
        self.start_unit()
        typed = [r for r in reg.types if r.registration is reg and r.typed and not r.external]
        body = []
        # Top-level classes and enumerations are declared first, so any order of
        # definitions may name them.
        for record in typed:
            if not self.m.nests_in_class(record):
                body.append(self.declaration(record))
        body.append('')
        for record in self.definition_order(typed):
            body.extend(self.define(record))
            body.append('')
        body.append('// Type accessors: fatal before the type system has started.')
        for record in self.created(reg):
            ns, _, fn = record.accessor_name.rpartition('::')
            body.append('%s Plexo::Type* %s(); %s' % (self.open_ns(ns), fn, self.close_ns(ns)))
        body.append('')
        # Enumerations name their type through StaticType.
        body.append('namespace Plexo {')
        for record in typed:
            if record.kind == 15:
                body.append('template <> struct StaticType<%s> { static Type* Get() { return %s(); } };'
                            % (self.cls(record), self.accessor(record)))
        body.append('} // namespace Plexo')
        needed = {}
        for record in typed:
            if record.base and self.generated(self.m.types[record.base]):
                needed.setdefault(self.m.types[record.base].name, record)
            if self.m.nests_in_class(record):
                needed.setdefault(self.m.outer_of(record).name, record)
        declared = []
        for name in sorted(self.used):
            other = self.m.types[name]
            if other.registration is reg:
                continue
            if self.m.nests_in_class(other):
                needed.setdefault(name, other)
            elif name not in needed:
                declared.append(other)
        deps = {}
        for name, why in needed.items():
            target = self.m.types[name].registration
            if target is not reg:
                deps.setdefault(target, why)
        out = ['#pragma once', '', '// Generated from %s; do not edit.' % reg.path, '',
               '#include <cstdint>', '#include <string>', '']
        out += ['#include "%s"' % inc for inc in self.RUNTIME_HEADERS]
        out += ['#include "%s"' % inc for inc in self.layout.headers_of(sorted(deps, key=lambda r: r.order))]
        out.append('')
        if declared:
            out.append('// Classes of other registrations named here.')
            out += [self.declaration(record) for record in declared]
            out.append('')
        return '\n'.join(out + body) + '\n', deps

    def declaration(self, record):
        ns = self.namespace_of(record)
        if record.kind == 15:
            text = 'enum class %s : int32_t;' % self.short(record)
        else:
            text = 'class %s;' % self.short(record)
        return ('%s %s %s' % (self.open_ns(ns), text, self.close_ns(ns))).strip()

    def umbrella(self, emitted, keys):
        """The run's header: every registration's header and the registration functions."""
        out = ['#pragma once', '', '// Generated from the schema; do not edit.', '']
        out += ['#include "%s"' % inc for inc in self.includes]
        out += ['#include "%s"' % inc for inc in self.layout.headers_of(emitted)]
        out += ['', '// Registration of each package key; the _static source calls them before main.']
        out += self.register_declarations(keys)
        return '\n'.join(out) + '\n'

    def register_declarations(self, keys):
        out = []
        for key in keys:
            ns, _, fn = self.register_function(key).rpartition('::')
            out.append('%s void %s(); %s' % (self.open_ns(ns), fn, self.close_ns(ns)))
        return out

    def open_ns(self, ns):
        return ' '.join('namespace %s {' % part for part in ns.split('::')) if ns else ''

    def close_ns(self, ns):
        return '}' * len(ns.split('::')) if ns else ''

    def definition_order(self, typed):
        """Bases before derived types, outer classes before what they hold."""
        pending = {r.name: r for r in typed if r.kind != 15 or self.m.nests_in_class(r)}
        done, order = set(), []

        def needs(record):
            wanted = []
            if record.base and record.base in pending:
                wanted.append(record.base)
            if self.m.nests_in_class(record):
                wanted.append(self.m.outer_of(record).name)
            for field in record.fields + [p for m in record.methods for p in m.params + ([m.result] if m.result else [])]:
                if field.type is not None and self.m.nests_in_class(field.type):
                    outer = self.m.outer_of(field.type).name
                    if outer != record.name:
                        wanted.append(outer)
            return [w for w in wanted if w in pending]

        def visit(record, stack):
            if record.name in done:
                return
            if record.name in stack:
                raise SchemaError('%s: classes that need each other: %s' %
                                  (record.line.where(), ' -> '.join(stack + [record.name])))
            for name in needs(record):
                visit(pending[name], stack + [record.name])
            done.add(record.name)
            order.append(record)

        for record in pending.values():
            visit(record, [])
        return order

    def nested_decls(self, record):
        out = []
        for other in self.m.nested.get(record.name, []):
            if other.kind == 15:
                out.append('   enum class %s : int32_t;' % self.short(other))
            else:
                out.append('   class %s;' % self.short(other))
            if other.kind == 18:
                out.append('   class %sStub;' % self.short(other))
        return out

    def qualified_decl(self, record):
        """The name a definition uses: nested ones are qualified by their outer class."""
        if self.m.nests_in_class(record):
            return self.cls(record), ''
        return self.short(record), self.namespace_of(record)

    def define(self, record):
        name, ns = self.qualified_decl(record)
        out = [self.open_ns(ns)] if ns else []
        if record.kind == 15:
            values = ', '.join('%s = %d' % (identifier(v), i) for i, v in enumerate(record.values))
            out.append('enum class %s : int32_t { %s };' % (name, values))
        elif record.kind in (16, 17):
            out.extend(self.define_data(record, name))
        else:
            out.extend(self.define_managed(record, name))
            out.extend(self.define_stub(record))
        if ns:
            out.append(self.close_ns(ns))
        return out

    def base_class(self, record):
        return self.cls(self.m.types[record.base])

    def define_data(self, record, name):
        c = self.short(record)
        base = self.base_class(record)
        out = ['class %s : public %s {' % (name, base), 'public:']
        out += self.nested_decls(record)
        if record.kind == 17:
            out += ['   class Exception : public %s::Exception {' % base, '   public:',
                    '      explicit Exception(%s* fault) : %s::Exception(fault) {}' % (c, base),
                    '      LATTIX_EXCEPTION_CLONE_THROW(Exception)', '   };']
        if not record.abstract:
            out.append('   static %s* Create() { return new %s(); }' % (c, c))
        out += ['   static Plexo::DataArray<%s>* CreateArray() { return Plexo::DataArray<%s>::Create(); }' % (c, c),
                '   static Plexo::Type* GetStaticType();',
                '   Plexo::Type* GetType() const override;',
                '   Plexo::DataObjectType* GetDataObjectType() const override;',
                '   Plexo::Any* Clone() const override;',
                '   bool Equals(const Plexo::Any* other, bool partial) const override;',
                '   void DiffProperties(const Plexo::Any* other, const std::string& path, '
                'Plexo::PropertyChanges& changes) const override;']
        if record.kind == 17:
            out += ['   [[noreturn]] void RaiseException() const override;',
                    '   Lattix::Exception* CreateException() const override;']
        for field in record.fields:
            member, get, param = self.shape(field)
            n = self.field_stem(record, field)
            optional = field.flags & FIELD_OPTIONAL
            out.append('   %s Get%s() const;' % (get, n))
            out.append('   void Set%s(%s value);' % (n, param))
            if optional:
                out.append('   bool IsSet%s() const;' % n)
                out.append('   void Unset%s();' % n)
        out += ['', '   struct Binding;', '', 'protected:', '   %s() = default;' % c,
                '   %s(const %s& other) = default;' % (c, c), '   ~%s() override = default;' % c]
        if record.fields:
            out.append('')
            out.append('private:')
            for field in record.fields:
                member = self.shape(field)[0]
                init = '{}' if member in SCALAR_TYPES.values() and member not in (
                    'std::string', 'Lattix::System::DateTime', 'Plexo::Binary') else ''
                out.append('   %s %s%s;' % (member, self.member(field), init))
        out.append('};')
        return out

    # ---- managed interfaces -------------------------------------------

    def param_type(self, field):
        member, get, param = self.shape(field)
        kind = self.m.storage_kind(field)
        if not self.m.is_array(field) and kind not in OBJECT_KINDS and field.flags & FIELD_OPTIONAL:
            value = self.cls(field.type) if kind == 15 else SCALAR_TYPES[kind]
            return 'const Plexo::Schema::OptionalValue<%s>&' % value
        return param

    def result_type(self, field):
        if field is None or field.type is None:
            return 'void'
        kind = self.m.storage_kind(field)
        if self.m.is_array(field):
            return 'Lattix::Ref<%s>' % self.array_class(field)
        if kind in OBJECT_KINDS:
            return 'Lattix::Ref<%s>' % self.element_class(field)
        value = self.cls(field.type) if kind == 15 else SCALAR_TYPES[kind]
        if field.flags & FIELD_OPTIONAL:
            return 'Plexo::Schema::OptionalValue<%s>' % value
        return value

    # Operations every managed interface has, which a property getter must not hide.
    RESERVED_MANAGED = {'GetType', 'GetStaticType', 'GetManagedType', 'GetMoRef'}

    def getter_name(self, prop):
        name = ('Is' if prop.type.kind == 1 and not self.m.is_array(prop) else 'Get') + capitalise(prop.name)
        return name + 'Field' if name in self.RESERVED_MANAGED else name

    def define_managed(self, record, name):
        base = self.base_class(record)
        out = ['class %s : public virtual %s {' % (name, base), 'public:']
        out += self.nested_decls(record)
        out.append('   static Plexo::Type* GetStaticType();')
        if self.generated(self.m.types[record.base]):
            # Not marked override: restated property getters of a derived interface
            # override their base's unmarked, and clang wants all or none marked.
            out.append('   Plexo::ManagedObjectType* GetType() const;')
        else:
            # The interface answers the managed object's type; implementations give the other two slots.
            out += ['   virtual Plexo::ManagedObjectType* GetType() const;',
                    '   Plexo::ManagedObjectType* GetManagedType() override { return GetType(); }']
        for prop in record.fields:
            out.append('   virtual %s %s() = 0;' % (self.result_type(prop), self.getter_name(prop)))
        for method in record.methods:
            params = ', '.join('%s %s' % (self.param_type(p), identifier(p.name)) for p in method.params)
            out.append('   virtual %s %s(%s) = 0;' % (self.result_type(method.result), capitalise(method.name), params))
        out += ['', '   struct Binding;', '', 'protected:', '   virtual ~%s() = default;' % self.short(record), '};']
        return out

    # ---- client stubs -------------------------------------------------

    def param_list(self, params, named=True):
        if not named:
            return ', '.join(self.param_type(p) for p in params)
        return ', '.join('%s %s' % (self.param_type(p), identifier(p.name)) for p in params)

    def stub_operations(self, record):
        """(declaring type, method-table index, name, parameters, result) of each operation of
        the type's stub, in stub order: the base interfaces' first, root first, then each
        type's property getters and methods in record order. An operation that a derived
        interface restates keeps its place and takes the derived type's method."""
        chain = []
        current = record
        while current is not None and current.kind == 18 and current.typed and self.generated(current):
            chain.append(current)
            current = self.m.types.get(current.base) if current.base else None
        operations, order = {}, []
        for owner in reversed(chain):
            entries = [(self.getter_name(p), [], p, len(owner.methods) + n, p) for n, p in enumerate(owner.fields)]
            entries += [(capitalise(m.name), m.params, m.result, n, m) for n, m in enumerate(owner.methods)]
            for name, params, result, index, member in entries:
                key = '%s(%s)' % (name, ', '.join(self.param_type(p) for p in params))
                if key not in operations:
                    order.append(key)
                operations[key] = (owner, index, name, params, result, member)
        return [operations[key] for key in order]

    def define_stub(self, record):
        """The client stub of a managed interface: the interface, then Plexo::StubImpl."""
        name = self.short(record) + 'Stub'
        # A nested interface's stub is declared in the same outer class.
        qualified = self.qualified_decl(record)[0] + 'Stub'
        out = ['// The client stub: each operation is a call through the stub adapter.',
               'class %s : public virtual %s, public Plexo::StubImpl {' % (qualified, self.cls(record)), 'public:',
               '   %s(Plexo::MoRef* moRef, Plexo::StubAdapter* stubAdapter, Plexo::RequestContext* context)' % name,
               '      : Plexo::StubImpl(moRef, stubAdapter, context)', '   {', '   }', '',
               '   Plexo::ManagedObjectType* GetType() const override { return GetReferenceType(); }']
        operations = self.stub_operations(record)
        for _, _, op, params, result, _ in operations:
            out.append('   %s %s(%s) override;' % (self.result_type(result), op, self.param_list(params)))
        tasks = self.task_operations(record, operations)
        if tasks:
            out += ['', '   // Each task method once more, answering the reference of the task it started.']
            for _, _, op, params, _, _ in tasks:
                out.append('   Lattix::Ref<Plexo::MoRef> %sTask(%s);' % (op, self.param_list(params)))
        out += ['', 'protected:', '   ~%s() override = default;' % name, '};']
        return out

    def task_operations(self, record, operations):
        """The stub operations of task methods; their "...Task" twins must not meet another operation."""
        tasks = [o for o in operations if getattr(o[5], 'task', False)]
        names = set(o[2] for o in operations)
        for operation in tasks:
            if operation[2] + 'Task' in names:
                raise SystemExit('%s: the task twin %sTask meets an operation of the same name'
                                 % (record.name, operation[2]))
        return tasks


class SourceEmitter(Emitter):
    """The sources of one registration and of one package key."""

    def field_record(self, field, name=None):
        return '{&%s, %d, %s, %s, %s}' % (self.ref(field.type), field.flags, cstr(name or field.name),
                                         cstr(field.priv), cstr(field.version))

    def field_list(self, var, fields):
        rows = [self.field_record(f) for f in fields] + ['{nullptr, 0, nullptr, nullptr, nullptr}']
        return ['const Plexo::FieldRecord %s[] = {' % var] + ['   %s,' % r for r in rows] + ['};']

    def main_source(self, reg, records):
        """The registration's type-name records, type table, callback and type
        accessors, and the descriptors and bindings of the given types."""
        self.start_unit()
        out = ['namespace Plexo { namespace Schema { namespace Records {']
        defined = set()
        for record in self.m.types.values():
            if record.home is reg:
                defined.add(record.name)
                out.append('extern const Plexo::TypeRef %s;' % self.ident(record))
                out.append('const Plexo::TypeRef %s = {%d, %s, %s, %s};' % (
                    self.ident(record), record.kind, cstr(record.name), cstr(record.wire), cstr(record.version)))
        out.append('} } }')
        out.append('')
        out.append('namespace {')
        out.append('Plexo::Type* typeTable[%d] = {};' % max(1, len(self.created(reg))))
        out.append('')
        members, typeinfo = self.type_sources(records)
        out += members
        out += self.callback(reg)
        out += self.accessors(reg)
        out += ['namespace {', ''] + typeinfo + ['} // namespace']
        return self.source_file(reg, out, defined)

    def unit_source(self, reg, records):
        """The descriptors and bindings of some of a registration's types."""
        self.start_unit()
        members, typeinfo = self.type_sources(records)
        out = ['namespace {', ''] + members + ['} // namespace', '#line 1 "%s"' % reg.accessor_file, 'namespace {', '']
        out += typeinfo + ['} // namespace']
        return self.source_file(reg, out, set())

    def type_sources(self, records):
        """The member functions of the typed classes, and the type information (records,
        descriptors, binding functions, type creators) that a file puts under the
        registration's source name, so that its fatal errors name it as the accessors' do."""
        members = []
        out = ['[[maybe_unused]] const Plexo::FieldRecord NO_FIELDS[] = {{nullptr, 0, nullptr, nullptr, nullptr}};',
               '[[maybe_unused]] const Plexo::TypeRef* const NO_FAULTS[] = {nullptr};', '']
        for record in records:
            if record.typed and self.generated(record):
                # The binding needs every class that the class definition names.
                self.define(record)
            if record.kind in (16, 17):
                out += self.data_source(record)
                if record.typed and not record.external:
                    members += self.typed_methods(record)
                made = 'Plexo::DataObjectType::Create(&%s)' % self.descriptor_name(record)
            elif record.kind == 18:
                out += self.managed_source(record)
                if record.typed:
                    members += self.managed_methods(record)
                made = 'Plexo::ManagedObjectType::Create(&MANAGED_%s)' % self.ident(record)
            else:
                out += self.enum_source(record)
                made = 'new Plexo::EnumType(&ENUM_%s, Plexo::EnumBinding<%s>::GetFunctions())' % (
                    self.ident(record), self.cls(record))
            out += ['} // namespace', 'namespace Plexo { namespace Schema { namespace Generated {',
                    'Plexo::Type* %s() { return %s; }' % (self.creator_name(record), made), '} } }',
                    'namespace {', '']
        return members, out

    def creator_name(self, record):
        return 'CreateType_' + self.ident(record)

    def source_file(self, reg, body, defined):
        """A source: the headers of the classes it names, then declarations of the
        records, array factories and accessors it names from elsewhere."""
        regs = {self.m.types[name].registration for name in self.used}
        headers = self.layout.headers_of(sorted(regs, key=lambda r: r.order))
        out = ['// Generated from %s; do not edit.' % reg.path, '']
        out += ['#include "%s"' % inc for inc in headers]
        out += ['', '#include <cstdint>', '#include <cstring>', '#include <string>', '']
        out += ['#include "%s"' % inc for inc in self.RUNTIME_HEADERS +
                ['lattix/main/Panic.h', 'plexo/rpc/client/StubCall.h', 'plexo/typeSystem/ValueDiff.h']]
        out.append('')
        refs = sorted(self.refs_used - defined)
        if refs:
            out.append('namespace Plexo { namespace Schema { namespace Records {')
            out += ['extern const Plexo::TypeRef %s;' % self.ident(self.m.types[n]) for n in refs]
            out.append('} } }')
        if self.arrays_used:
            out.append('namespace Plexo { namespace Schema { namespace Generated {')
            out += ['Plexo::DataArrayBase* CreateArrayOf_%s();' % self.ident(self.m.types[n])
                    for n in sorted(self.arrays_used)]
            out.append('} } }')
        if self.stubs_used:
            out.append('namespace Plexo { namespace Schema { namespace Generated {')
            out += ['Lattix::Object* CreateStub_%s(%s);' % (self.ident(self.m.types[n]), self.STUB_FACTORY_PARAMS)
                    for n in sorted(self.stubs_used)]
            out.append('} } }')
        for name in sorted(self.accessors_used):
            record = self.m.types[name]
            if record.registration not in regs:
                ns, _, fn = record.accessor_name.rpartition('::')
                out.append('%s Plexo::Type* %s(); %s' % (self.open_ns(ns), fn, self.close_ns(ns)))
        out.append('')
        return '\n'.join(out + body) + '\n'

    def created(self, reg):
        return created(reg)

    # ---- data types ---------------------------------------------------

    def op_lines(self, record, field, index, op, self_expr):
        m = '%s->%s' % (self_expr, self.member(field))
        kind = self.m.storage_kind(field)
        optional = field.flags & FIELD_OPTIONAL
        if self.m.is_array(field):
            accept, expected = self.accept(field)
            return {
                'get': 'Plexo::Schema::ArrayOps::Get(%s, out, %s);' % (m, self.array_create(field)),
                'storage': 'return Plexo::Schema::ArrayOps::Storage(%s, %s);' % (m, self.array_length(field)),
                'set': 'Plexo::Schema::ArrayOps::Set(%s, value, %s, %s);' % (m, accept, expected),
                'swap': 'Plexo::Schema::ArrayOps::Swap(%s, value, %s, %s);' % (m, accept, expected),
                'isSet': 'return Plexo::Schema::ArrayOps::IsSet(%s, %s);' % (m, self.array_length(field)),
                'unset': 'Plexo::Schema::ArrayOps::Unset(%s);' % m,
            }[op]
        if kind in OBJECT_KINDS:
            accept, expected = self.accept(field)
            return {
                'get': 'Plexo::Schema::ObjectOps::Get(%s, out);' % m,
                'storage': 'return Plexo::Schema::ObjectOps::Storage(%s);' % m,
                'set': 'Plexo::Schema::ObjectOps::Set(%s, value, %s, %s);' % (m, accept, expected),
                'swap': 'Plexo::Schema::ObjectOps::Swap(%s, value, %s, %s);' % (m, accept, expected),
                'isSet': 'return Plexo::Schema::ObjectOps::IsSet(%s);' % m,
                'unset': 'Plexo::Schema::ObjectOps::Unset(%s);' % m,
            }[op]
        ops = 'Plexo::Schema::%s<%s>' % ('OptionalOps' if optional else 'RequiredOps', SCALAR_TYPES[kind])
        if kind in TEXT_KINDS and op in ('set', 'swap'):
            return 'Plexo::Schema::%s(%s, value, %s, %s::GetStaticType(), %d);' % (
                'SetText' if op == 'set' else 'SwapText', m, self_expr, self.cls(record), index)
        if op == 'unset':
            return '%s::Unset(%s);' % (ops, m) if optional else 'LATTIX_NOT_REACHED();'
        return {
            'get': '%s::Get(%s, out);' % (ops, m),
            'storage': 'return %s::Storage(%s);' % (ops, m),
            'set': '%s::Set(%s, value);' % (ops, m),
            'swap': '%s::Swap(%s, value);' % (ops, m),
            'isSet': 'return %s::IsSet(%s);' % (ops, m),
        }[op]

    OPS = [('get', 'void', 'const Plexo::DataObject* object, int32_t index, void* out', 'const'),
           ('storage', 'const void*', 'const Plexo::DataObject* object, int32_t index', 'const'),
           ('set', 'void', 'Plexo::DataObject* object, int32_t index, const void* value', ''),
           ('swap', 'void', 'Plexo::DataObject* object, int32_t index, void* value', ''),
           ('isSet', 'bool', 'const Plexo::DataObject* object, int32_t index', 'const'),
           ('unset', 'void', 'Plexo::DataObject* object, int32_t index', '')]

    def descriptor_name(self, record):
        return 'DESCRIPTOR_' + self.ident(record)

    def data_source(self, record):
        ident = self.ident(record)
        out = self.field_list('FIELDS_' + ident, record.fields) if record.fields else []
        fields_var = ('FIELDS_' + ident) if record.fields else 'NO_FIELDS'
        has_optional = any(f.flags & FIELD_OPTIONAL for f in record.fields)
        if record.external:
            c = record.cls
            if record.fields:
                raise SchemaError('%s: a hand-written class takes no fields' % record.line.where())
            out += ['const Plexo::DataObjectDescriptor %s = {' % self.descriptor_name(record),
                    '   &%s, &%s, NO_FIELDS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,'
                    % (self.ref(record), self.ref(self.m.types[record.base])),
                    '   []() -> Plexo::DataObject* { return %s::Create(); },' % c,
                    '   []() -> Plexo::DataArrayBase* { return Plexo::DataArray<%s>::Create(); }, 0,' % c,
                    '};']
            return out
        if record.typed:
            c = self.cls(record)
            fn = lambda op: '&%s::Binding::%s' % (c, capitalise(op))
            out += self.typed_binding(record)
            factory = 'nullptr' if record.abstract else '[]() -> Plexo::DataObject* { return %s::Create(); }' % c
            array = '[]() -> Plexo::DataArrayBase* { return Plexo::DataArray<%s>::Create(); }' % c
        else:
            out += self.generic_binding(record)
            fn = lambda op: 'Generic%s_%s' % (capitalise(op), ident)
            factory = 'nullptr' if record.abstract else 'GenericCreate_%s' % ident
            array = '&' + self.array_factory_name(record)
        ops = ['nullptr'] * 6
        if record.fields:
            ops = [fn(op) for op, _, _, _ in self.OPS]
            if not has_optional:
                ops[5] = 'nullptr'
        out += ['const Plexo::DataObjectDescriptor %s = {' % self.descriptor_name(record),
                '   &%s, &%s, %s,' % (self.ref(record), self.ref(self.m.types[record.base]), fields_var),
                '   %s,' % ', '.join(ops),
                '   %s, %s, %d,' % (factory, array, 1 if record.leading else 0), '};']
        return out

    def typed_binding(self, record):
        c = self.cls(record)
        if not record.fields:
            return []
        out = ['} // namespace', '', 'struct %s::Binding {' % c]
        for op, result, params, const in self.OPS:
            self_type = '%s%s*' % ('const ' if const else '', c)
            out.append('   static %s %s(%s)' % (result, capitalise(op), params))
            out.append('   {')
            if op == 'unset' and not any(f.flags & FIELD_OPTIONAL for f in record.fields):
                out += ['      (void)object;', '      (void)index;', '      LATTIX_NOT_REACHED();', '   }']
                continue
            out.append('      %s self = Plexo::NarrowToType<%s>(object);' % (self_type, c))
            out.append('      (void)self;')
            out.append('      switch (index) {')
            for index, field in enumerate(record.fields):
                line = self.op_lines(record, field, index, op, 'self')
                if op in ('unset',) and 'NOT_REACHED' in line:
                    continue
                if op == 'isSet' and not (field.flags & FIELD_OPTIONAL) and not self.m.is_array(field) \
                        and self.m.storage_kind(field) not in OBJECT_KINDS:
                    line = 'return true;'
                out.append('      case %d:' % index)
                out.append('         %s' % line)
                if not line.startswith('return'):
                    out.append('         return;')
            out.append('      default:')
            out.append('         LATTIX_NOT_REACHED();')
            out.append('      }')
            out.append('   }')
        out += ['};', '', 'namespace {']
        return out

    def typed_methods(self, record):
        c = self.cls(record)
        base = self.base_class(record)
        acc = self.accessor(record)
        out = ['} // namespace', '',
               'Plexo::Type* %s::GetStaticType() { return %s(); }' % (c, acc),
               'Plexo::Type* %s::GetType() const { return %s(); }' % (c, acc),
               'Plexo::DataObjectType* %s::GetDataObjectType() const' % c,
               '{', '   return static_cast<Plexo::DataObjectType*>(%s());' % acc, '}',
               'Plexo::Any* %s::Clone() const { return new %s(*this); }' % (c, c), '',
               'bool %s::Equals(const Plexo::Any* other, bool partial) const' % c, '{',
               '   if (!%s::Equals(other, partial)) {' % base, '      return false;', '   }']
        if record.fields:
            out.append('   const %s* that = Plexo::NarrowToType<%s>(other);' % (c, c))
            out += ['   if (that == nullptr) {', '      return false;', '   }']
            for field in record.fields:
                out.append('   if (!Plexo::Schema::FieldEquals(%s, that->%s, %d, partial)) {' % (
                    self.member(field), self.member(field), field.flags))
                out += ['      return false;', '   }']
        out += ['   return true;', '}', '',
                'void %s::DiffProperties(const Plexo::Any* other, const std::string& path, '
                'Plexo::PropertyChanges& changes) const' % c, '{',
                '   %s::DiffProperties(other, path, changes);' % base]
        if record.fields:
            out.append('   const %s* that = Plexo::NarrowToType<%s>(other);' % (c, c))
            out += ['   if (that == nullptr) {', '      return;', '   }']
            # A field's path is its parent's, "." and its name: the name goes with its ".".
            for field in record.fields:
                out.append('   Plexo::Schema::FieldDiff(%s, that->%s, %d, path, %s, changes);' % (
                    self.member(field), self.member(field), field.flags, cstr('.' + field.name)))
        out += ['}', '']
        if record.kind == 17:
            out += ['void %s::RaiseException() const { throw Exception(const_cast<%s*>(this)); }' % (c, c),
                    'Lattix::Exception* %s::CreateException() const { return new Exception(const_cast<%s*>(this)); }'
                    % (c, c), '']
        for index, field in enumerate(record.fields):
            out += self.field_accessors(c, record, field, index)
        out += ['namespace {']
        return out

    def field_accessors(self, c, record, field, index):
        member, get, param = self.shape(field)
        n = self.field_stem(record, field)
        m = self.member(field)
        kind = self.m.storage_kind(field)
        optional = field.flags & FIELD_OPTIONAL
        out = []
        if self.m.is_array(field):
            arr = self.array_class(field)
            accept, expected = self.accept(field)
            out += ['%s %s::Get%s() const' % (get, c, n), '{',
                    '   return static_cast<%s*>(%s.GetOrCreate(%s));' % (arr, m, self.array_create(field)), '}',
                    'void %s::Set%s(%s value)' % (c, n, param), '{',
                    '   Plexo::Any* any = value;',
                    '   Plexo::Schema::ArrayOps::Set(%s, &any, %s, %s);' % (m, accept, expected), '}']
            if optional:
                out += ['bool %s::IsSet%s() const { return Plexo::Schema::ArrayOps::IsSet(%s, %s); }' % (
                            c, n, m, self.array_length(field)),
                        'void %s::Unset%s() { %s.Reset(nullptr); }' % (c, n, m)]
            return out
        if kind in OBJECT_KINDS:
            cls = self.element_class(field)
            accept, expected = self.accept(field)
            out += ['%s %s::Get%s() const { return static_cast<%s*>(%s.Get()); }' % (get, c, n, cls, m),
                    'void %s::Set%s(%s value)' % (c, n, param), '{',
                    '   Plexo::Any* any = value;',
                    '   Plexo::Schema::ObjectOps::Set(%s, &any, %s, %s);' % (m, accept, expected), '}']
            if optional:
                out += ['bool %s::IsSet%s() const { return %s.Get() != nullptr; }' % (c, n, m),
                        'void %s::Unset%s() { %s.Reset(nullptr); }' % (c, n, m)]
            return out
        value = '%s.value' % m if optional else m
        read = 'static_cast<%s>(%s)' % (self.cls(field.type), value) if kind == 15 else value
        store = 'static_cast<int32_t>(value)' if kind == 15 else 'value'
        out += ['%s %s::Get%s() const' % (get, c, n), '{']
        if optional:
            out.append('   LATTIX_ASSERT(%s.set);' % m)
        out += ['   return %s;' % read, '}', 'void %s::Set%s(%s value)' % (c, n, param), '{']
        if kind in TEXT_KINDS:
            out.append('   Plexo::Schema::ValidateFieldText(value, this, GetStaticType(), %d);' % index)
        out.append('   %s = %s;' % (value, store))
        if optional:
            out.append('   %s.set = true;' % m)
        out.append('}')
        if optional:
            out += ['bool %s::IsSet%s() const { return %s.set; }' % (c, n, m),
                    'void %s::Unset%s() { Plexo::Schema::OptionalOps<%s>::Unset(%s); }' % (
                        c, n, SCALAR_TYPES[kind], m)]
        return out

    def generic_binding(self, record):
        ident = self.ident(record)
        base = self.m.types[record.base]
        base_info = '&GENERIC_INFO_%s' % self.ident(base) if not base.typed else 'nullptr'
        holder = self.value_class(record)
        out = []
        if not base.typed:
            out.append('} // namespace')
            out.append('namespace Plexo { namespace Schema { namespace Generated {')
            out.append('extern const Plexo::Schema::GenericTypeInfo GENERIC_INFO_%s;' % self.ident(base))
            out.append('} } }')
            out.append('namespace {')
            base_info = '&Plexo::Schema::Generated::GENERIC_INFO_%s' % self.ident(base)
        rows = []
        for field in record.fields:
            accept, expected = self.accept(field) if (self.m.is_array(field) or
                                                      self.m.storage_kind(field) in OBJECT_KINDS) else ('nullptr', 'nullptr')
            create = self.array_create(field) if self.m.is_array(field) else 'nullptr'
            length = self.array_length(field) if self.m.is_array(field) else 'nullptr'
            rows.append('   {%d, %d, %s, %s, %s, %s},' % (self.m.storage_kind(field), field.flags, accept, expected,
                                                      create, length))
        if rows:
            out += ['const Plexo::Schema::GenericField GENERIC_FIELDS_%s[] = {' % ident] + rows + ['};']
        out.append('} // namespace')
        out.append('namespace Plexo { namespace Schema { namespace Generated {')
        out.append('extern const Plexo::Schema::GenericTypeInfo GENERIC_INFO_%s;' % ident)
        out.append('const Plexo::Schema::GenericTypeInfo GENERIC_INFO_%s = {%s, &%s, %s, %d, %s};' % (
            ident, cstr(mangle_class(self.cls(record))), self.accessor(record), base_info, len(record.fields),
            ('GENERIC_FIELDS_' + ident) if rows else 'nullptr'))
        out.append('Plexo::DataArrayBase* CreateArrayOf_%s()' % ident)
        out.append('{')
        out.append('   return Plexo::Schema::GenericDataArray::Create(&%s, %s);' % (
            self.accessor(record), cstr(mangle_data_array(self.cls(record)))))
        out.append('}')
        out.append('} } }')
        out.append('namespace {')
        info = '&Plexo::Schema::Generated::GENERIC_INFO_%s' % ident
        if not record.abstract:
            out.append('Plexo::DataObject* GenericCreate_%s() { return Plexo::Schema::GenericObject<%s>::Create(%s); }'
                       % (ident, holder, info))
        has_optional = any(f.flags & FIELD_OPTIONAL for f in record.fields)
        if record.fields:
            for op, result, params, const in self.OPS:
                if op == 'unset' and not has_optional:
                    continue
                call = 'Plexo::Schema::Generic%s(%s, %s)' % (
                    capitalise(op), info, ', '.join(p.split()[-1] for p in params.split(', ')))
                body = ('return %s;' % call) if result != 'void' else ('%s;' % call)
                out.append('%s Generic%s_%s(%s) { %s }' % (result, capitalise(op), ident, params, body))
        return out

    # ---- enumerations -------------------------------------------------

    def enum_source(self, record):
        ident = self.ident(record)
        return ['const char* const VALUES_%s[] = {%s, nullptr};' % (ident, ', '.join(cstr(v) for v in record.values)),
                'const Plexo::EnumDescriptor ENUM_%s = {&%s, VALUES_%s};' % (ident, self.ref(record), ident)]

    # ---- managed types ------------------------------------------------

    def managed_source(self, record):
        ident = self.ident(record)
        out = []
        if record.fields:
            out += self.field_list('PROPERTIES_' + ident, record.fields)
        rows = []
        for number, method in enumerate(record.methods):
            mid = '%s_%d' % (ident, number)
            params = 'NO_FIELDS'
            if method.params:
                out += self.field_list('PARAMS_' + mid, method.params)
                params = 'PARAMS_' + mid
            faults = 'NO_FAULTS'
            if method.faults:
                out.append('const Plexo::TypeRef* const FAULTS_%s[] = {%s, nullptr};' % (
                    mid, ', '.join('&' + self.ref(self.m.types[f]) for f in method.faults)))
                faults = 'FAULTS_' + mid
            overrides = 'nullptr'
            if method.overrides:
                out.append('const Plexo::TypePrivilege OVERRIDES_%s[] = {%s, {nullptr, nullptr}};' % (
                    mid, ', '.join('{%s, %s}' % (cstr(t), cstr(p)) for t, p in method.overrides)))
                overrides = 'OVERRIDES_' + mid
            if method.result is not None:
                result = self.field_record(method.result, 'result')
            else:
                result = '{nullptr, 0, "result", nullptr, %s}' % cstr(RESULT_NONE_VERSION)
            rows.append('   {%s, %s, %s, %s, %s, %s, %s, %d, %d, %s},' % (
                cstr(method.name), cstr(method.wire), cstr(method.priv), overrides, result, params, faults,
                1 if method.task else 0, 1 if method.internal else 0, cstr(method.version)))
        rows.append('   {nullptr, nullptr, nullptr, nullptr, {nullptr, 0, nullptr, nullptr, nullptr}, nullptr, '
                    'nullptr, 0, 0, nullptr},')
        out += ['const Plexo::MethodRecord METHODS_%s[] = {' % ident] + rows + ['};']
        members = len(record.methods) + len(record.fields)
        out.append('Plexo::ManagedMethod* memberTable_%s[%d] = {};' % (ident, max(1, members)))
        lookup = 'nullptr'
        if record.fields:
            merged = self.merged_properties(record)
            names = ', '.join(cstr(p) for p in merged)
            out += ['// Inherited properties first: the index runs over all of them.',
                    'int32_t PropertyIndex_%s(const char* name, int32_t length)' % ident, '{',
                    '   static const char* const names[] = {%s};' % names,
                    '   return Plexo::Schema::FindName(names, %d, name, length);' % len(merged), '}']
            lookup = '&PropertyIndex_' + ident
        invoke = '&Plexo::Schema::GenericInvoke'
        if record.typed:
            out += self.typed_invoke(record)
            invoke = '&%s::Binding::Invoke' % self.cls(record)
        out += ['Plexo::ManagedObjectDescriptor MANAGED_%s = {' % ident,
                '   &%s, &%s, %s, METHODS_%s, %s, %s, %s, memberTable_%s,' % (
                    self.ref(record), self.ref(self.m.types[record.base]),
                    ('PROPERTIES_' + ident) if record.fields else 'NO_FIELDS', ident, lookup, invoke,
                    self.stub_factory(record), ident),
                '};']
        return out

    STUB_FACTORY_PARAMS = ('Plexo::MoRef* moRef, Plexo::StubAdapter* stubAdapter, Plexo::RequestContext* context, '
                           'const Plexo::ManagedObjectDescriptor* descriptor')

    def managed_methods(self, record):
        c = self.cls(record)
        acc = self.accessor(record)
        return ['} // namespace',
                'Plexo::Type* %s::GetStaticType() { return %s(); }' % (c, acc),
                'Plexo::ManagedObjectType* %s::GetType() const { return static_cast<Plexo::ManagedObjectType*>(%s()); }'
                % (c, acc)] + self.stub_methods(record) + ['namespace {']

    def stub_methods(self, record):
        """The stub factory and the stub's operations: box the arguments, call by the
        declaring type's method descriptor, check and convert the result."""
        stub = self.cls(record) + 'Stub'
        out = ['namespace Plexo { namespace Schema { namespace Generated {',
               'Lattix::Object* CreateStub_%s(%s)' % (self.ident(record), self.STUB_FACTORY_PARAMS), '{',
               '   (void)descriptor;', '   return new %s(moRef, stubAdapter, context);' % stub, '}', '} } }']
        disabled = self.m.disabled_versions()
        for owner, index, op, params, result, member in self.stub_operations(record):
            method = 'Plexo::StubCall::Method(%s(), %d)' % (self.accessor(owner), index)
            if member.version in disabled:
                # No server serves the disabled version: the operation keeps its
                # place in the stub and sends nothing.
                out.append('%s %s::%s(%s) { Plexo::StubCall::Refuse(%s); }' % (
                    self.result_type(result), stub, op, self.param_list(params, named=False), method))
                if getattr(member, 'task', False):
                    out.append('Lattix::Ref<Plexo::MoRef> %s::%sTask(%s) { Plexo::StubCall::Refuse(%s); }' % (
                        stub, op, self.param_list(params, named=False), method))
                continue
            arguments = '{%s}' % ', '.join(self.stub_argument(p) for p in params)
            void = result is None or result.type is None
            if getattr(member, 'task', False):
                # The wire answers a task reference: the void form starts the task and
                # drops it; a declared result only comes through the task, so that form
                # sends nothing; the "...Task" twin hands the task back.
                body = ('Plexo::StubCall::CallTask(this, %s, %s);' % (method, arguments) if void
                        else 'Plexo::StubCall::RefuseTaskResult(%s);' % method)
                out.append('%s %s::%s(%s) { %s }' % (self.result_type(result), stub, op,
                                                     self.param_list(params, named=void), body))
                out.append('Lattix::Ref<Plexo::MoRef> %s::%sTask(%s) { return Plexo::StubCall::CallTask(this, %s, %s); }'
                           % (stub, op, self.param_list(params), method, arguments))
                continue
            call = '%s(this, %s, %s)' % (self.stub_call(result), method, arguments)
            body = ('%s;' % call) if void else ('return %s;' % call)
            out.append('%s %s::%s(%s) { %s }' % (self.result_type(result), stub, op, self.param_list(params), body))
        return out

    def stub_argument(self, field):
        name = identifier(field.name)
        if self.m.is_array(field) or self.m.storage_kind(field) in OBJECT_KINDS:
            return 'Plexo::StubCall::Pass(%s)' % name
        return 'Plexo::StubCall::Box<%s>(%s)' % (self.box_class(field), name)

    def stub_call(self, field):
        if field is None or field.type is None:
            return 'Plexo::StubCall::CallVoid'
        kind = self.m.storage_kind(field)
        if self.m.is_array(field):
            return 'Plexo::StubCall::CallArray<%s>' % self.array_class(field)
        if kind in OBJECT_KINDS:
            return 'Plexo::StubCall::CallObject<%s>' % self.element_class(field)
        value = self.cls(field.type) if kind == 15 else SCALAR_TYPES[kind]
        which = 'CallOptional' if field.flags & FIELD_OPTIONAL else 'CallValue'
        return 'Plexo::StubCall::%s<%s, %s>' % (which, value, self.box_class(field))

    def merged_properties(self, record):
        """Property names by index: the base's, then new own ones (a restated one keeps its index)."""
        names = []
        if record.base and record.base in self.m.types and self.m.types[record.base].registration is not None:
            names = self.merged_properties(self.m.types[record.base])
        for prop in record.fields:
            if prop.name not in names:
                names.append(prop.name)
        return names

    def argument(self, field, index):
        kind = self.m.storage_kind(field)
        optional = field.flags & FIELD_OPTIONAL
        if self.m.is_array(field):
            return 'Plexo::Schema::ArgObject<%s>(arguments, %d)' % (self.array_class(field), index)
        if kind in OBJECT_KINDS:
            return 'Plexo::Schema::ArgObject<%s>(arguments, %d)' % (self.element_class(field), index)
        box = self.box_class(field)
        value = self.cls(field.type) if kind == 15 else SCALAR_TYPES[kind]
        if optional:
            return 'Plexo::Schema::ArgOptional<%s, %s>(arguments, %d)' % (value, box, index)
        return 'Plexo::Schema::ArgValue<%s, %s>(arguments, %d)' % (value, box, index)

    def store_result(self, field, expr):
        if field is None or field.type is None:
            return ['%s;' % expr]
        kind = self.m.storage_kind(field)
        if self.m.is_array(field) or kind in OBJECT_KINDS:
            return ['result = %s.Get();' % expr]
        box = self.box_class(field)
        if field.flags & FIELD_OPTIONAL:
            return ['Plexo::Schema::BoxOptional<%s>(%s, result);' % (box, expr)]
        return ['result = Plexo::BoxValue<%s>(%s);' % (box, expr)]

    def typed_invoke(self, record):
        c = self.cls(record)
        out = ['} // namespace', 'struct %s::Binding {' % c,
               '   static void Invoke(Lattix::Object* target, int32_t dispatchIndex, '
               'const Plexo::MethodArguments& arguments, Lattix::Ref<Plexo::Any>& result, const Plexo::ManagedMethod*)',
               '   {', '      %s* self = Plexo::Schema::CastTarget<%s>(target, %s);' % (c, c, cstr(c)),
               '      (void)self;', '      (void)arguments;', '      (void)result;', '      switch (dispatchIndex) {']
        for number, method in enumerate(record.methods):
            args = ', '.join(self.argument(p, i) for i, p in enumerate(method.params))
            call = 'self->%s(%s)' % (capitalise(method.name), args)
            out.append('      case %d:' % number)
            out += ['         %s' % line for line in self.store_result(method.result, call)]
            out.append('         return;')
        for number, prop in enumerate(record.fields):
            out.append('      case %d:' % (len(record.methods) + number))
            out += ['         %s' % line for line in self.store_result(prop, 'self->%s()' % self.getter_name(prop))]
            out.append('         return;')
        out += ['      default:', '         LATTIX_NOT_REACHED();', '      }', '   }', '};', 'namespace {']
        return out

    # ---- table, callback, accessors -----------------------------------

    def callback(self, reg):
        out = ['} // namespace', '', 'namespace Plexo { namespace Schema { namespace Generated {']
        out += ['Plexo::Type* %s();' % self.creator_name(record) for record in self.created(reg)]
        out += ['} } }', '', 'Plexo::Type** %s(int32_t* count)' % reg.callback, '{', '   int32_t slot = 0;']
        for record in self.created(reg):
            out.append('   typeTable[slot++] = Plexo::Schema::Generated::%s();' % self.creator_name(record))
        out += ['   *count = slot;', '   return typeTable;', '}', '']
        return out

    def accessors(self, reg):
        out = ['#line 1 "%s"' % reg.accessor_file]
        for slot, record in enumerate(self.created(reg)):
            out += ['Plexo::Type* %s()' % self.accessor(record), '{',
                    '   Plexo::Type* type = typeTable[%d];' % slot, '   LATTIX_ASSERT(type != nullptr);',
                    '   return type;', '}']
        return out

    # ---- package ------------------------------------------------------

    def register_function(self, key):
        return 'Plexo::Schema::Register%sPackage' % ''.join(capitalise(p) for p in key.split('.'))

    def static_source(self, keys):
        out = ['// Generated; do not edit.', '']
        out += self.register_declarations(keys)
        out += ['', 'namespace {', '',
               '// Registers the packages before main, as every program of the system needs them.',
               'struct StaticRegistration {', '   StaticRegistration()', '   {']
        out += ['      %s();' % self.register_function(key) for key in keys]
        out += ['   }', '} registration;', '', '} // namespace']
        return '\n'.join(out) + '\n'

    def package_source(self, pkg):
        out = ['// Generated from %s; do not edit.' % pkg.path, '', '#include <cstdint>', '',
               '#include "plexo/typeSystem/TypeSystemInit.h"', '#include "plexo/typeSystem/versions/Version.h"', '']
        out += self.register_declarations([pkg.key])
        out += ['', 'namespace {', '']
        out.append('const Plexo::VersionRecord VERSIONS[] = {')
        for entry in pkg.versions:
            out.append('   {%s, %s, %s, %s, %s, %d, %d},' % (cstr(entry.name), cstr(entry.ns), cstr(entry.id),
                                                          cstr(entry.task), cstr(entry.alt), entry.kind, entry.flags))
        out.append('};')
        pairs = [(entry.name, parent) for entry in reversed(pkg.versions) for parent in entry.parents]
        out.append('const Plexo::VersionParentRecord PARENTS[] = {')
        out += ['   {%s, %s},' % (cstr(a), cstr(b)) for a, b in pairs] or ['   {nullptr, nullptr},']
        out.append('};')
        out.append('const char* const DEPENDENCIES[] = {%s};' % (
            ', '.join(cstr(d) for d in pkg.depends) if pkg.depends else 'nullptr'))
        slots = sum(1 for e in pkg.versions if e.kind in (0, 1))
        out.append('Plexo::Version* officialSlots[%d] = {};' % max(1, slots))
        out.append('Plexo::Version* internalSlots[%d] = {};' % max(1, slots))
        out.append('int32_t namespaceIndex = -1;')
        out += ['const Plexo::PackageRecord PACKAGE = {',
                '   %s, &namespaceIndex, DEPENDENCIES, VERSIONS, PARENTS, officialSlots, internalSlots,' % cstr(pkg.key),
                '   %d, %d, %d, %d, %d, %d, %d, %d,' % (len(pkg.versions), slots, len(pairs), len(pkg.depends),
                                                       pkg.first, pkg.marked, pkg.last, pkg.extra),
                '};', '']
        out.append('} // namespace')
        out.append('')
        for reg in pkg.registrations:
            out.append('Plexo::Type** %s(int32_t* count);' % reg.callback)
        out += ['', 'void %s()' % self.register_function(pkg.key), '{',
                '   // Function statics: the registrations of the key run once, in schema order.']
        for reg in pkg.registrations:
            out.append('   static Plexo::RegisterTypePackage %s(&PACKAGE, &%s);' % (reg.initializer, reg.callback))
        out += ['}']
        return '\n'.join(out) + '\n'
