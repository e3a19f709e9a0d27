/*
 * Works out the OpenSSL option word and the protocol, cipher and curve lists for a new context.
 * ReadContextSettings starts from the C library's defaults and lays the settings and the
 * disabled-protocols variable over them. Version bits in the option word mean off, so they are set
 * first and then cleared for the protocols the list names. A configured option number is read
 * after that and replaces the word outright.
 */
#include "lattix/ssl/SSLContextSettings.h"

#include <strings.h>

#include <openssl/ssl.h>

#include <vector>

#include "lib/ssl/SSLDefaults.h"

namespace Lattix {
namespace Ssl {

namespace {

// TLS 1.3 is off too, so that only the versions a list names are on.
constexpr uint64_t kAllProtocolsOff = SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                      SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

struct ProtocolName {
   const char* name;
   uint64_t offBit;
};

const ProtocolName kProtocolNames[] = {
   {"ssl3", SSL_OP_NO_SSLv3},
   {"tls1.0", SSL_OP_NO_TLSv1},
   {"tls1.1", SSL_OP_NO_TLSv1_1},
   {"tls1.2", SSL_OP_NO_TLSv1_2},
};

struct DisabledName {
   const char* variableName;
   const char* protocol;
};

// ssl3 has no row, so a list derived from the variable does not name it. With "TLSv1,tlsv1.1" the
// first two rows are removed and the list becomes "tls1.2".
const DisabledName kDisabledNames[] = {
   {"tlsv1", "tls1.0"},
   {"tlsv1.1", "tls1.1"},
   {"tlsv1.2", "tls1.2"},
};

// Non-empty pieces of text between any of the separators.
std::vector<std::string> Split(const std::string& text, const char* separators)
{
   std::vector<std::string> pieces;
   size_t start = 0;
   // With "a,,b" and "," the pieces are "a" and "b": at the second separator end and start are
   // both 2, so nothing is added.
   while (start <= text.size()) {
      size_t end = text.find_first_of(separators, start);
      if (end == std::string::npos) {
         end = text.size();
      }
      if (end > start) {
         pieces.push_back(text.substr(start, end - start));
      }
      start = end + 1;
   }
   return pieces;
}

// The protocols the table keeps once the variable's names are removed, joined by ",".
std::string ProtocolsWithout(const char* disabledProtocols)
{
   bool removed[sizeof kDisabledNames / sizeof kDisabledNames[0]] = {};
   for (const std::string& piece : Split(disabledProtocols, ",")) {
      for (size_t row = 0; row < sizeof kDisabledNames / sizeof kDisabledNames[0]; ++row) {
         if (strcasecmp(piece.c_str(), kDisabledNames[row].variableName) == 0) {
            removed[row] = true;
         }
      }
   }
   std::string list;
   for (size_t row = 0; row < sizeof kDisabledNames / sizeof kDisabledNames[0]; ++row) {
      if (removed[row]) {
         continue;
      }
      if (!list.empty()) {
         list += ",";
      }
      list += kDisabledNames[row].protocol;
   }
   return list;
}

uint64_t EnableListedProtocols(uint64_t options, const std::string& protocolList)
{
   for (const std::string& piece : Split(protocolList, ", ")) {
      for (const ProtocolName& protocol : kProtocolNames) {
         // Names are matched without regard to case. One that is not in the table changes nothing,
         // so an empty list turns no version on.
         if (strcasecmp(piece.c_str(), protocol.name) == 0) {
            options &= ~protocol.offBit;
         }
      }
   }
   return options;
}

template <class T>
bool GetSetting(Service::Config::View* view, const char* key, T& value)
{
   return view != nullptr && view->Get(key, value);
}

} // namespace

SSLContextSettings ReadContextSettings(Service::Config::View* view, const char* disabledProtocols)
{
   SSLContextSettings settings;
   settings.options = SSL_GetProtocolFlags() | kAllProtocolsOff;
   settings.cipherList = SSL_GetCipherList();
   settings.protocolList = SSL_GetProtocolList();
   settings.curvesList = SSL_GetCurveList();

   // A configured list wins over the variable. A variable that names no known protocol still
   // replaces the library's list, with tls1.0,tls1.1,tls1.2.
   if (!GetSetting(view, "protocols", settings.protocolList) && disabledProtocols != nullptr) {
      settings.protocolList = ProtocolsWithout(disabledProtocols);
   }
   GetSetting(view, "cipherList", settings.cipherList);
   settings.options = EnableListedProtocols(settings.options, settings.protocolList);

   // This comes after the protocol list was applied and overwrites its bits too: with sslOptions
   // set, the number alone decides which versions are off.
   int32_t configuredOptions = 0;
   if (GetSetting(view, "sslOptions", configuredOptions)) {
      // Sign-extended, as OpenSSL's option type is wider.
      settings.options = static_cast<uint64_t>(static_cast<int64_t>(configuredOptions));
   }
   GetSetting(view, "curvesList", settings.curvesList);
   return settings;
}

} // namespace Ssl
} // namespace Lattix
