/*
 * Gives each long-running operation its own tracing span and prepares the diagnostic text that
 * goes into logs and faults. StartSpan picks the new span's parent from the span the operation
 * already holds, then the parent operation's, then that of the served call. YoxLroSpanScope wraps
 * this for a main step: it starts and tags the span, makes it the current one and puts the
 * previous one back on destruction. A span's end is separate, in FinishSpan. The span pointer is
 * swapped under the operation's lock, and a child operation reads its parent's span under the
 * parent's lock. The remaining functions attach backtraces to faults and print call arguments with
 * secrets masked.
 */
#include "common/YoxLroTracing.h"

#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

#include <opentracing/span.h>

#include "common/YoxActivationResponder.h"
#include "common/YoxLRO.h"
#include "common/YoxMutex.h"
#include "common/YoxTask.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/Tracing.h"
#include "lattix/main/TransparentSpan.h"
#include "lattix/main/XmlNode.h"
#include "lattix/main/XmlParser.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/SystemFactory.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/Activation.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"

namespace {

// Stands in for secret arguments as well as for masked document properties, so both read the same
// in a log.
constexpr const char* kNotShown = "(not shown)";

// The span of the served call the operation runs (its responder's), for an
// operation that has no span of its own and no parent operation.
const opentracing::SpanContext* ActivationRequestSpanContext(Plexo::Activation* activation)
{
   // The returned context belongs to the responder's span, so the caller has to hold the
   // activation for as long as it uses the pointer.
   YoxPlexo::ActivationResponder* responder = YoxPlexo::ActivationResponder::Of(activation);
   if (responder == nullptr || responder->GetSpan() == nullptr) {
      return nullptr;
   }
   return &responder->GetSpan()->context();
}

std::string ArgumentText(const Plexo::Any* argument)
{
   // The cast yields null for a null argument and for one that is not a string, so both come back
   // as "".
   const auto* text = dynamic_cast<const Plexo::Primitive<std::string>*>(argument);
   return text != nullptr ? text->GetValue() : std::string();
}

} // namespace

// Makes the operation's span a wrapper around a clone of the current span's context, which
// StartSpan later takes as its first choice of parent. With no current span, span_ keeps what it
// had.
void YoxLRO::ResetSpan()
{
   Kwl::TransparentSpan* current = Kwl::GetCurrentSpan();
   if (current == nullptr) {
      return;
   }
   std::unique_ptr<opentracing::SpanContext> context = current->context().Clone();
   if (context) {
      span_.reset(new Kwl::TransparentSpan(std::move(context)));
   }
}

// Replaces span_ with a new span named after the operation, "x" giving "x.lro", and returns a
// pointer that span_ owns. Without a global tracer span_ becomes empty and the result is null.
Kwl::TransparentSpan* YoxLRO::StartSpan(const std::string& operation)
{
   std::unique_ptr<Kwl::TransparentSpan> started;
   opentracing::Tracer* tracer = Kwl::GetGlobalTracer();
   if (tracer != nullptr) {
      const opentracing::SpanContext* parent = span_ ? &span_->context() : nullptr;
      // Declared outside the branch because parent points into it until the new span has started.
      std::unique_ptr<Kwl::TransparentSpan> parentLroSpan;
      if (parent == nullptr) {
         parentLroSpan = CopyParentLroSpan();
         parent = parentLroSpan ? &parentLroSpan->context() : nullptr;
      }
      // Held while the span starts: the call's responder lives with it.
      Lattix::Ref<Plexo::Activation> activation = GetActivation();
      if (parent == nullptr) {
         parent = ActivationRequestSpanContext(activation.Get());
      }
      opentracing::SpanReference reference = opentracing::ChildOf(parent);
      started = Kwl::StartSpan(*tracer, operation + ".lro", &reference, 1);
   }
   // Receives the replaced span so that it is destroyed after the lock is released. The swap also
   // has to follow the start above, since parent may point into the old span.
   std::unique_ptr<Kwl::TransparentSpan> old;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      old = std::move(span_);
      span_ = std::move(started);
   }
   return span_.get();
}

// Takes the two operations' locks one after the other, never nested, so no lock order between
// child and parent arises. The reference taken under the first lock keeps the parent alive until
// its span has been read.
std::unique_ptr<Kwl::TransparentSpan> YoxLRO::CopyParentLroSpan()
{
   Lattix::Ref<YoxLRO> parent;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      parent = parent_;
   }
   if (parent.Get() == nullptr) {
      return nullptr;
   }
   // A copy, so that the parent's span may change while this one starts.
   std::unique_ptr<opentracing::SpanContext> context;
   {
      YoxMutex::ScopedLock hold(parent->lock_.Get());
      if (parent->span_) {
         context = parent->span_->context().Clone();
      }
   }
   if (!context) {
      return nullptr;
   }
   return std::unique_ptr<Kwl::TransparentSpan>(new Kwl::TransparentSpan(std::move(context)));
}

void YoxLRO::TagSpanFailed(const char* typeName, const std::string& text)
{
   if (!span_ || typeName == nullptr) {
      return;
   }
   // A leading '*' in the type name is dropped, so "*3Foo" is tagged as "3Foo".
   if (*typeName == '*') {
      ++typeName;
   }
   Kwl::TypeTag tag;
   Kwl::MakeTypeTag(tag, typeName, text);
   Kwl::TagSpanError(span_.get(), tag);
}

// The span is finished but stays in span_, so its context can still be cloned for a child
// operation.
void YoxLRO::FinishSpan()
{
   if (span_) {
      span_->Finish();
   }
}

// Appends one message with key "backtrace" to the fault, carrying the operation id as its "opId"
// argument and the stack as its text. Existing messages stay in place.
void YoxLRO::AttachBacktrace(Plexo::MethodFault* fault, const std::string& opId, Lattix::System::Backtrace* backtrace)
{
   if (fault == nullptr || backtrace == nullptr) {
      return;
   }
   Lattix::Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
   argument->SetKey("opId");
   Lattix::Ref<Plexo::Any> value(Plexo::Primitive<std::string>::Create(opId));
   argument->SetValue(value.Get());
   Lattix::Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
   arguments->AppendElement(argument.Get());

   Lattix::Ref<Plexo::LocalizableMessage> message(Plexo::LocalizableMessage::Create());
   message->SetKey("backtrace");
   message->SetArg(arguments.Get());
   message->SetMessage(backtrace->ToString());
   fault->GetFaultMessage()->AppendElement(message.Get());
}

void YoxLRO::AnnotateFault(Plexo::MethodFault* fault, const std::string& opId, Lattix::System::Backtrace* backtrace)
{
   if (!YoxTask::IsDistributedBacktraceEnabled()) {
      return;
   }
   Lattix::Ref<Lattix::System::Backtrace> own(backtrace);
   // Without a backtrace from the caller one is captured here, so it shows the stack of this call
   // rather than of an earlier failure.
   if (own.Get() == nullptr) {
      Lattix::System::GetSystemFactory()->CreateBacktrace(own);
   }
   AttachBacktrace(fault, opId, own.Get());
}

std::string YoxLRO::FormatArguments(Plexo::Activation* activation)
{
   if (activation == nullptr) {
      return std::string();
   }
   return YoxLroTracing::FormatArguments(activation->GetMethod(), activation->GetArguments());
}

// Returns true only when at least one value was masked; out is written in that case alone. Text
// that does not parse, has no PropertySection or has nothing to mask gives false, and the caller
// then must not print the original text.
bool YoxLRO::HideOvfEnvPasswords(const std::string& text, std::string& out)
{
   Lattix::Ref<Lattix::Xml::XMLHandler> handler;
   Lattix::Xml::CreateXMLDocHandler(handler);
   Lattix::Ref<Lattix::Xml::XMLParser> parser;
   Lattix::Xml::CreateXMLParser(handler.Get(), parser);
   Lattix::Ref<Lattix::Xml::Document> document;
   try {
      parser->Parse(text, document);
   } catch (const Lattix::Exception&) {
      return false;
   }
   if (document.Get() == nullptr || document->GetRootElement() == nullptr) {
      return false;
   }
   Lattix::Xml::ElementNode* section = document->GetRootElement()->FindChildElement("PropertySection");
   if (section == nullptr) {
      return false;
   }
   int32_t masked = 0;
   for (Lattix::Xml::ElementNode* property = section->FindChildElement("Property"); property != nullptr;
        property = property->FindNextSiblingElement("Property")) {
      std::string key;
      std::string value;
      // A property counts only if it has both attributes: key "db_pass" with a value is masked,
      // while the same key without a value leaves the count unchanged.
      if (property->GetAttribute("oe:key", key) && key.find("pass") != std::string::npos &&
          property->GetAttribute("oe:value", value)) {
         property->SetAttribute("oe:value", kNotShown);
         ++masked;
      }
   }
   if (masked == 0) {
      return false;
   }
   Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   document->Write(writer.Get());
   out = writer->GetString();
   return true;
}

YoxLroSpanScope::YoxLroSpanScope(YoxLRO* lro, const std::string& operation, const std::string& id,
                                 const std::string& object, const std::string& session)
   : span_(nullptr), previous_(nullptr)
{
   LATTIX_ASSERT(lro != nullptr);
   span_ = lro->StartSpan(operation);
   if (span_ != nullptr) {
      Kwl::TagSpan(span_, "lro", id);
      Kwl::TagSpanEntity(span_, object);
      Kwl::TagSpanSession(span_, session);
   }
   Kwl::SwapCurrentSpan(previous_, span_);
}

// Restores the span that was current at construction, so nested scopes must close in reverse
// order. The operation's span is not finished here.
YoxLroSpanScope::~YoxLroSpanScope()
{
   Kwl::SetCurrentSpan(previous_);
}

namespace YoxLroTracing {

std::string FormatArguments(const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments)
{
   std::string text;
   if (method == nullptr) {
      return text;
   }
   text.reserve(256);
   try {
      const std::vector<Plexo::DataField*>& parameters = method->GetParameters();
      if (parameters.size() != arguments.size()) {
         text += Lattix::FormatToString("\nExpected %1 args. Got %2", static_cast<int64_t>(parameters.size()),
                                        static_cast<int64_t>(arguments.size()));
      }
      for (size_t i = 0; i < arguments.size(); ++i) {
         const Plexo::DataField* parameter = i < parameters.size() ? parameters[i] : nullptr;
         std::string name = parameter != nullptr ? parameter->GetName() : std::string("???");
         text += Lattix::FormatToString("\nArg %1:\n", name);
         // Tested before any text form is made, so a secret value is never serialized. The name
         // check ignores case: "AdminPassword" is hidden even if the parameter is not marked
         // secret.
         if ((parameter != nullptr && parameter->IsSecret()) ||
             Lattix::ToLower(name).find("password") != std::string::npos) {
            text += kNotShown;
            text += "\n";
         } else if (Lattix::CompareNoCase(name, "ovfenv") == 0) {
            std::string masked;
            // When masking reports false, just the "Arg" heading is printed and the document is
            // left out.
            if (YoxLRO::HideOvfEnvPasswords(ArgumentText(arguments[i].Get()), masked)) {
               text += Lattix::FormatToString("\n%1", masked);
            }
         } else {
            text += Plexo::SerializeAsText(arguments[i].Get(), Plexo::TEXT_HIDE_SECRETS);
         }
      }
   } catch (const Lattix::Exception& exception) {
      // Entries formatted before the exception stay in the text, so a failing argument costs only
      // itself and those after it.
      text += Lattix::FormatToString("\nFormat Fault %1", std::string(exception.what()));
   } catch (const std::exception& exception) {
      text += Lattix::FormatToString("\nFormat Fault %1", std::string(exception.what()));
   }
   return text;
}

} // namespace YoxLroTracing
