#include "plexo/soap/SoapNames.h"

namespace Plexo {
namespace Soap {

const char SOAP_ENVELOPE_NAMESPACE[] = "http://schemas.xmlsoap.org/soap/envelope/";
const char SOAP_ENCODING_NAMESPACE[] = "http://schemas.xmlsoap.org/soap/encoding/";
const char XML_SCHEMA_NAMESPACE[] = "http://www.w3.org/2001/XMLSchema";
const char XML_SCHEMA_INSTANCE_NAMESPACE[] = "http://www.w3.org/2001/XMLSchema-instance";
const char NAMESPACE_URI_PREFIX[] = "urn:";

const char SOAP_ENVELOPE_START[] =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
   "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
   " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n";
const char SOAP_HEADER_START[] = "<soapenv:Header>\n";
const char SOAP_HEADER_END[] = "\n</soapenv:Header>\n";
const char SOAP_BODY_START[] = "<soapenv:Body>\n";
const char SOAP_BODY_END[] = "\n</soapenv:Body>\n";
const char SOAP_ENVELOPE_END[] = "</soapenv:Envelope>";
const char SOAP_ENVELOPE_PREFIX[] = "soapenv";
const char SOAP_ACTION_HEADER[] = "SOAPAction";
const char APPLIED_SOAP_ACTION_HEADER[] = "x-applied-SOAPAction";

const SoapQualifiedName SOAP_ENVELOPE_NAME = {SOAP_ENVELOPE_NAMESPACE, "Envelope"};
const SoapQualifiedName SOAP_HEADER_NAME = {SOAP_ENVELOPE_NAMESPACE, "Header"};
const SoapQualifiedName SOAP_BODY_NAME = {SOAP_ENVELOPE_NAMESPACE, "Body"};

const char WSSE_NAMESPACE[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char WSSE11_NAMESPACE[] = "http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd";
const char WSU_NAMESPACE[] = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
const char XML_DSIG_NAMESPACE[] = "http://www.w3.org/2000/09/xmldsig#";
const SoapQualifiedName WSSE_SECURITY_NAME = {WSSE_NAMESPACE, "Security"};
const SoapQualifiedName WSSE11_TOKEN_TYPE_NAME = {WSSE11_NAMESPACE, "TokenType"};
const SoapQualifiedName WSU_ID_NAME = {WSU_NAMESPACE, "Id"};
const SoapQualifiedName WSU_TIMESTAMP_NAME = {WSU_NAMESPACE, "Timestamp"};
const SoapQualifiedName DSIG_SIGNATURE_NAME = {XML_DSIG_NAMESPACE, "Signature"};
const SoapQualifiedName DSIG_KEY_INFO_NAME = {XML_DSIG_NAMESPACE, "KeyInfo"};
const SoapQualifiedName DSIG_X509_DATA_NAME = {XML_DSIG_NAMESPACE, "X509Data"};
const SoapQualifiedName DSIG_X509_CERTIFICATE_NAME = {XML_DSIG_NAMESPACE, "X509Certificate"};

const char SAML2_ASSERTION_NAMESPACE[] = "urn:oasis:names:tc:SAML:2.0:assertion";
const char SAML2_DELEGATION_NAMESPACE[] = "urn:oasis:names:tc:SAML:2.0:conditions:delegation";
const char SAML2_RENEW_NAMESPACE[] = "urn:ovo:names:saml:2.0:conditions:renew";
const SoapQualifiedName SAML2_ASSERTION_NAME = {SAML2_ASSERTION_NAMESPACE, "Assertion"};
const SoapQualifiedName SAML2_ID_NAME = {SAML2_ASSERTION_NAMESPACE, "ID"};
const SoapQualifiedName SAML2_SUBJECT_NAME = {SAML2_ASSERTION_NAMESPACE, "Subject"};
const SoapQualifiedName SAML2_SUBJECT_CONFIRMATION_NAME = {SAML2_ASSERTION_NAMESPACE, "SubjectConfirmation"};
const SoapQualifiedName SAML2_SUBJECT_CONFIRMATION_DATA_NAME = {SAML2_ASSERTION_NAMESPACE,
                                                                 "SubjectConfirmationData"};
const SoapQualifiedName SAML2_METHOD_NAME = {SAML2_ASSERTION_NAMESPACE, "Method"};
const char SAML_ID_REFERENCE_TYPE[] = "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLID";
const char SAML2_TOKEN_TYPE[] = "http://docs.oasis-open.org/wss/oasis-wss-saml-token-profile-1.1#SAMLV2.0";
const char SAML2_HOLDER_OF_KEY_METHOD[] = "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key";
const SoapQualifiedName XSI_TYPE_NAME = {XML_SCHEMA_INSTANCE_NAMESPACE, "type"};
const SoapQualifiedName SAML2_KEY_INFO_CONFIRMATION_DATA_TYPE_NAME = {SAML2_ASSERTION_NAMESPACE,
                                                                       "KeyInfoConfirmationDataType"};
const SoapQualifiedName SAML2_DELEGATION_RESTRICTION_TYPE_NAME = {SAML2_DELEGATION_NAMESPACE,
                                                                   "DelegationRestrictionType"};
const SoapQualifiedName SAML2_RENEW_RESTRICTION_TYPE_NAME = {SAML2_RENEW_NAMESPACE, "RenewRestrictionType"};
const char XMLNS_ATTRIBUTE_PREFIX[] = "xmlns:";

const char USER_AGENT_HEADER[] = "User-Agent";
const char CLIENT_NAME_COOKIE[] = "quandrel_client";
const char SOAP_SESSION_COOKIE[] = "quandrel_soap_session";
const char SOAP_CONTENT_TYPE[] = "text/xml";
const char SOAP_CHARSET[] = "utf-8";
const char SESSION_TIMEOUT_KEY[] = "lattix/soap/sessionTimeout";
const char MAX_SESSION_COUNT_KEY[] = "lattix/soap/maxSessionCount";
const char CSRF_TOKEN_HEADER_NAME_KEY[] = "lattix/soap/csrfTokenHeaderName";

const char THIS_PARAMETER[] = "_this";
const char RESPONSE_SUFFIX[] = "Response";
const char FETCH_METHOD[] = "Fetch";
const char PROP_PARAMETER[] = "prop";
const char RETURN_VALUE_ELEMENT[] = "returnval";
const char BODY_ELEMENT[] = "Body";
const char POST_METHOD[] = "POST";
const char ROOT_PATH[] = "/";

const char TRUE_TEXT[] = "true";
const char ONE_TEXT[] = "1";
const char FALSE_TEXT[] = "false";
const char ZERO_TEXT[] = "0";
const char EMPTY_TEXT[] = "";
const char DEFAULT_ELEMENT_NAME[] = "obj";
const char XMLNS_ATTRIBUTE[] = "xmlns";
const char VERSION_ID_ATTRIBUTE[] = "versionId";
const char LOCALIZED_MESSAGE_ELEMENT[] = "localizedMessage";
const char FAULT_ELEMENT[] = "fault";
const char LOCALIZED_METHOD_FAULT_TYPE[] = "LocalizedMethodFault";

const char SOAP_FAULT_ELEMENT[] = "Fault";
const char FAULT_CODE_ELEMENT[] = "faultcode";
const char FAULT_STRING_ELEMENT[] = "faultstring";
const char FAULT_ACTOR_ELEMENT[] = "faultactor";
const char FAULT_DETAIL_ELEMENT[] = "detail";

const char* const SOAP_FAULT_CODE_NAMES[4] = {
   "ClientFaultCode",
   "ServerFaultCode",
   "MustUnderstandFaultCode",
   "VersionMismatchFaultCode",
};

// Never destroyed: the objects stay registered with the adapter server, whose
// pool threads may still call them while the process exits.
Lattix::Ref<Lattix::Object>& GetNamespaceServiceObject()
{
   static Lattix::Ref<Lattix::Object>* reference = new Lattix::Ref<Lattix::Object>();
   return *reference;
}

Lattix::Ref<Lattix::Object>& GetNamespaceService0Object()
{
   static Lattix::Ref<Lattix::Object>* reference = new Lattix::Ref<Lattix::Object>();
   return *reference;
}

} // namespace Soap
} // namespace Plexo
