#pragma once

#include "lattix/crypto/PrivateKey.h"
#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "lattix/main/XmlParser.h"

namespace Plexo {
namespace Soap {

// Signs written SOAP envelopes with the key of a holder-of-key token: an XML
// signature over the WS-Security timestamp and the body, whose key info names
// the SAML assertion of the security header. Several threads may sign at once.
class RequestSigner : public Lattix::ObjectImpl {
public:
   RequestSigner();

   // Reads the envelope, signs it and writes the signed envelope to output.
   // InvalidArgumentException for an envelope without its header, body,
   // security header, timestamp, assertion or assertion ID; the parser's and
   // the signature's failures pass, before anything is written.
   void SignRequest(Lattix::Reader* envelopeText, Lattix::Crypto::PrivateKey* signingKey,
                    Lattix::Writer* output);

protected:
   ~RequestSigner() override;

private:
   Lattix::Ref<Lattix::Xml::XMLParserPool> parserPool_;
};

} // namespace Soap
} // namespace Plexo
