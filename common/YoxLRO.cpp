#include "common/YoxLRO.h"

#include "common/YoxTls.h"

const std::string& YoxLRO::GetCurrentOpId()
{
   static const std::string* const none = new std::string;
   YoxLRO* current = YoxTls::Get()->currentLro;
   return current != nullptr ? current->opId_ : *none;
}
