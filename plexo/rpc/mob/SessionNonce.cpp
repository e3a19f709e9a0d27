#include "plexo/rpc/mob/SessionNonce.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringUtils.h"

namespace Plexo {

namespace {

const char* const NONCE_OBJECT_KEY = "debugBrowseNonce";

class SessionNonce : public Lattix::SessionObject, public Lattix::ObjectImpl {
public:
   explicit SessionNonce(const std::string& nonce) : nonce_(nonce) {}

   void CollectStats(Lattix::PerfCounter::LwStatsBuilder&) override {}
   void OnSessionClosed() override {}

   const std::string& GetNonce() const { return nonce_; }

protected:
   ~SessionNonce() override = default;

private:
   const std::string nonce_;
};

SessionNonce* FindNonce(Lattix::Session* session, Lattix::Ref<Lattix::SessionObject>& holder)
{
   session->GetSessionObject(NONCE_OBJECT_KEY, holder);
   return dynamic_cast<SessionNonce*>(holder.Get());
}

} // namespace

std::string GetSessionNonce(Lattix::Session* session)
{
   LATTIX_ASSERT(session != nullptr);
   Lattix::Ref<Lattix::SessionObject> holder;
   if (SessionNonce* found = FindNonce(session, holder)) {
      return found->GetNonce();
   }
   Lattix::Ref<SessionNonce> made(new SessionNonce(Lattix::GenerateUuid()));
   try {
      session->SetSessionObject(NONCE_OBJECT_KEY, made.Get());
      return made->GetNonce();
   } catch (const Lattix::AlreadyExistsException&) {
      // Another request of the session made it first.
   }
   SessionNonce* found = FindNonce(session, holder);
   LATTIX_ASSERT(found != nullptr);
   return found->GetNonce();
}

} // namespace Plexo
