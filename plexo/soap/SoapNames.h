#pragma once

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

// The fixed texts of the SOAP binding: envelope framing, element, attribute
// and header names, configuration keys and the WS-Security and SAML names.
// All are constant-initialised, so they may be used at any time.

namespace Plexo {
namespace Soap {

// A name recognised by namespace URI and local name, never by prefix.
struct SoapQualifiedName {
   const char* namespaceUri;
   const char* localName;
};

// ---- Namespaces
extern const char SOAP_ENVELOPE_NAMESPACE[];
extern const char SOAP_ENCODING_NAMESPACE[];
extern const char XML_SCHEMA_NAMESPACE[];
extern const char XML_SCHEMA_INSTANCE_NAMESPACE[];
// Every API namespace is "urn:" followed by its name.
extern const char NAMESPACE_URI_PREFIX[];

// ---- Envelope framing, written in this order around the body's values
// The XML declaration and the envelope start tag declaring "soapenc",
// "soapenv", "xsd" and "xsi", one declaration per line.
extern const char SOAP_ENVELOPE_START[];
extern const char SOAP_HEADER_START[];
extern const char SOAP_HEADER_END[];
extern const char SOAP_BODY_START[];
extern const char SOAP_BODY_END[];
// No line break after it.
extern const char SOAP_ENVELOPE_END[];
extern const char SOAP_ENVELOPE_PREFIX[];
extern const char SOAP_ACTION_HEADER[];
// Answer header naming the SOAPAction applied when the request named none.
extern const char APPLIED_SOAP_ACTION_HEADER[];

extern const SoapQualifiedName SOAP_ENVELOPE_NAME;
extern const SoapQualifiedName SOAP_HEADER_NAME;
extern const SoapQualifiedName SOAP_BODY_NAME;

// ---- WS-Security and XML signature
extern const char WSSE_NAMESPACE[];
extern const char WSSE11_NAMESPACE[];
extern const char WSU_NAMESPACE[];
extern const char XML_DSIG_NAMESPACE[];
extern const SoapQualifiedName WSSE_SECURITY_NAME;
extern const SoapQualifiedName WSSE11_TOKEN_TYPE_NAME;
extern const SoapQualifiedName WSU_ID_NAME;
extern const SoapQualifiedName WSU_TIMESTAMP_NAME;
extern const SoapQualifiedName DSIG_SIGNATURE_NAME;
extern const SoapQualifiedName DSIG_KEY_INFO_NAME;
extern const SoapQualifiedName DSIG_X509_DATA_NAME;
extern const SoapQualifiedName DSIG_X509_CERTIFICATE_NAME;

// ---- SAML 2.0 assertions and their delegation
extern const char SAML2_ASSERTION_NAMESPACE[];
extern const char SAML2_DELEGATION_NAMESPACE[];
// The issuer's extension namespace of the renewal condition.
extern const char SAML2_RENEW_NAMESPACE[];
extern const SoapQualifiedName SAML2_ASSERTION_NAME;
extern const SoapQualifiedName SAML2_ID_NAME;
extern const SoapQualifiedName SAML2_SUBJECT_NAME;
extern const SoapQualifiedName SAML2_SUBJECT_CONFIRMATION_NAME;
extern const SoapQualifiedName SAML2_SUBJECT_CONFIRMATION_DATA_NAME;
extern const SoapQualifiedName SAML2_METHOD_NAME;
// Token-profile identifiers of a SAML ID reference and of a SAML 2.0 token.
extern const char SAML_ID_REFERENCE_TYPE[];
extern const char SAML2_TOKEN_TYPE[];
extern const char SAML2_HOLDER_OF_KEY_METHOD[];
extern const SoapQualifiedName XSI_TYPE_NAME;
extern const SoapQualifiedName SAML2_KEY_INFO_CONFIRMATION_DATA_TYPE_NAME;
extern const SoapQualifiedName SAML2_DELEGATION_RESTRICTION_TYPE_NAME;
extern const SoapQualifiedName SAML2_RENEW_RESTRICTION_TYPE_NAME;
extern const char XMLNS_ATTRIBUTE_PREFIX[];

// ---- HTTP session
extern const char USER_AGENT_HEADER[];
extern const char CLIENT_NAME_COOKIE[];
extern const char SOAP_SESSION_COOKIE[];
extern const char SOAP_CONTENT_TYPE[];
extern const char SOAP_CHARSET[];
// Integers; when absent the HTTP session manager's values stay.
extern const char SESSION_TIMEOUT_KEY[];
extern const char MAX_SESSION_COUNT_KEY[];
// A string, empty by default.
extern const char CSRF_TOKEN_HEADER_NAME_KEY[];

// ---- Requests and responses
extern const char THIS_PARAMETER[];
extern const char RESPONSE_SUFFIX[];
extern const char FETCH_METHOD[];
extern const char PROP_PARAMETER[];
extern const char RETURN_VALUE_ELEMENT[];
extern const char BODY_ELEMENT[];
extern const char POST_METHOD[];
extern const char ROOT_PATH[];

// ---- Values
extern const char TRUE_TEXT[];
extern const char ONE_TEXT[];
extern const char FALSE_TEXT[];
extern const char ZERO_TEXT[];
extern const char EMPTY_TEXT[];
extern const char DEFAULT_ELEMENT_NAME[];
extern const char XMLNS_ATTRIBUTE[];
extern const char VERSION_ID_ATTRIBUTE[];
extern const char LOCALIZED_MESSAGE_ELEMENT[];
extern const char FAULT_ELEMENT[];
extern const char LOCALIZED_METHOD_FAULT_TYPE[];

// ---- SOAP faults
extern const char SOAP_FAULT_ELEMENT[];
extern const char FAULT_CODE_ELEMENT[];
extern const char FAULT_STRING_ELEMENT[];
extern const char FAULT_ACTOR_ELEMENT[];
extern const char FAULT_DETAIL_ELEMENT[];

enum SoapFaultCode : int {
   CLIENT_FAULT_CODE = 0,
   SERVER_FAULT_CODE = 1,
   MUST_UNDERSTAND_FAULT_CODE = 2,
   VERSION_MISMATCH_FAULT_CODE = 3,
};
// Indexed by SoapFaultCode.
extern const char* const SOAP_FAULT_CODE_NAMES[4];

// ---- The version-namespace service objects: null until the first SOAP
// adapter makes them, then held for the rest of the process.
Lattix::Ref<Lattix::Object>& GetNamespaceServiceObject();
Lattix::Ref<Lattix::Object>& GetNamespaceService0Object();

} // namespace Soap
} // namespace Plexo
