/*
 * Lends XML parsers through leases: GetParser takes an idle parser or makes one, and the
 * destructor of the lease puts it back for reuse.
 */
#include "lattix/main/XmlParserImpl.h"

#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace Xml {

namespace {
const int32_t parserPoolLockRank = 2000000000;
}

XMLParserPool::ParserLease::ParserLease(XMLParser* parser, XMLParserPoolImpl* pool)
   : parser_(parser), pool_(pool)
{
}

XMLParserPool::ParserLease::~ParserLease()
{
   // The parser goes back before the lease drops its own reference, so it is referenced
   // throughout.
   pool_->ReturnParser(parser_.Get());
   pool_ = nullptr;
   parser_ = nullptr;
}

XMLParserPoolImpl::XMLParserPoolImpl() : LockableObjectImpl(parserPoolLockRank) {}

// Handler and parser are made outside the lock: reading the limits may log or throw.
void XMLParserPoolImpl::GetParser(Lattix::Ref<ParserLease>& lease)
{
   Lattix::Ref<XMLParser> parser;
   {
      Lattix::System::LockGuard guard(*this);
      if (!idleParsers_.empty()) {
         parser = idleParsers_.front();
         idleParsers_.pop_front();
      }
   }
   // An empty list does not make the caller wait. The pool grows to the largest number of parsers
   // on lease at once.
   if (!parser) {
      Lattix::Ref<XMLHandler> handler;
      CreateXMLDocHandler(handler);
      CreateXMLParser(handler.Get(), parser);
   }
   lease = new ParserLease(parser.Get(), this);
}

void XMLParserPoolImpl::ReturnParser(XMLParser* parser)
{
   Lattix::System::LockGuard guard(*this);
   idleParsers_.push_back(parser);
}

void CreateXMLParserPool(Lattix::Ref<XMLParserPool>& pool) { pool = new XMLParserPoolImpl(); }

} // namespace Xml
} // namespace Lattix
