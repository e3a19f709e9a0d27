// The stand-in's firewall system: the rulesets "faultTolerance" and "ovo"
// (the agent's ports), their calls and the control commands that shape them.

#include "tests/support/kelpd/StandinHost.h"

namespace KelpdStandin {

namespace {

// The one ruleset that PublishFirewall gives port rules; the others are published with an empty
// rule list.
constexpr char kOvoRuleset[] = "ovo";

// A missing argument or one that is not a string gives an empty id, which FirewallCall then looks
// up like any other.
std::string RulesetArgument(const Plexo::MethodArguments& arguments)
{
   auto* text = arguments.empty() ? nullptr : dynamic_cast<Plexo::Primitive<std::string>*>(arguments[0].Get());
   return text != nullptr ? text->GetValue() : std::string();
}

Ref<Zeb::Host::Ruleset::Rule> MakeRule(const char* protocol, Zeb::Host::Ruleset::Rule::Direction direction,
                                       int32_t port)
{
   Ref<Zeb::Host::Ruleset::Rule> rule(Zeb::Host::Ruleset::Rule::Create());
   rule->SetPort(port);
   rule->SetDirection(direction);
   rule->SetProtocol(protocol);
   FillRequired(rule.Get());
   return rule;
}

} // namespace

// Rebuilds the whole firewallInfo from a copy of the state and replaces the property in one step.
// It takes lock_ for the copy, so callers must have released it, and sets the property with the
// lock free. With TCP port 8000 and UDP port 8100, "ovo" gets four rules: tcp 8000 and udp 8100
// inbound, then the same two outbound.
void Standin::PublishFirewall()
{
   using Rule = Zeb::Host::Ruleset::Rule;
   FirewallState state;
   {
      std::lock_guard<std::mutex> hold(lock_);
      state = firewall_;
   }
   Ref<Plexo::DataArray<Zeb::Host::Ruleset>> list(Plexo::DataArray<Zeb::Host::Ruleset>::Create());
   for (const auto& entry : state.rulesets) {
      Ref<Zeb::Host::Ruleset> ruleset(Zeb::Host::Ruleset::Create());
      ruleset->SetKey(entry.first);
      ruleset->SetLabel(entry.first);
      ruleset->SetEnabled(entry.second);
      Ref<Plexo::DataArray<Rule>> rules(Plexo::DataArray<Rule>::Create());
      if (entry.first == kOvoRuleset) {
         for (Rule::Direction direction : {Rule::Direction::inbound, Rule::Direction::outbound}) {
            rules->Append(MakeRule("tcp", direction, state.ovoTcpPort).Get());
            rules->Append(MakeRule("udp", direction, state.ovoUdpPort).Get());
         }
      }
      ruleset->SetRule(rules.Get());
      FillRequired(ruleset.Get());
      list->Append(ruleset.Get());
   }
   Ref<Zeb::Host::FirewallInfo> info(Zeb::Host::FirewallInfo::Create());
   info->SetRuleset(list.Get());
   FillRequired(info.Get());
   Find("firewallSystem")->Set("firewallInfo", info.Get());
}

void Standin::FirewallCall(StandinObject& self, const Plexo::ManagedMethod* method,
                           const Plexo::MethodArguments& arguments, Ref<Any>& result)
{
   const std::string& operation = method->GetWsdlName();
   if (operation == "RefreshFirewall") {
      CountCall(operation);
      Journal({"", self.Id(), operation, "", "ok"});
      return;
   }
   // PlainCall counts the call itself, so CountCall for the two ruleset operations comes after
   // this branch; before it, other calls would be counted twice.
   if (operation != "EnableRuleset" && operation != "DisableRuleset") {
      PlainCall(self, method, arguments, result);
      return;
   }
   CountCall(operation);
   const std::string id = RulesetArgument(arguments);
   const bool enable = operation == "EnableRuleset";
   bool failed = false;
   bool known = false;
   {
      std::lock_guard<std::mutex> hold(lock_);
      // An armed failure is used up by the next EnableRuleset and left alone by DisableRuleset.
      // The flag goes even when the id is unknown, and the caller then gets HostConfigFault, since
      // failed is tested before known.
      failed = enable && firewall_.failNextEnable;
      firewall_.failNextEnable = firewall_.failNextEnable && !enable;
      for (auto& entry : firewall_.rulesets) {
         if (entry.first == id) {
            known = true;
            entry.second = failed ? entry.second : enable;
         }
      }
   }
   if (failed) {
      Journal({"", self.Id(), operation, "", "zeb.fault.HostConfigFault ruleset=" + id});
      Ref<Zeb::Fault::HostConfigFault> fault(Zeb::Fault::HostConfigFault::Create());
      fault->Throw();
   }
   if (!known) {
      Journal({"", self.Id(), operation, "", "zeb.fault.NotFound ruleset=" + id});
      Ref<Zeb::Fault::NotFound> fault(Zeb::Fault::NotFound::Create());
      fault->Throw();
   }
   // Written before the new state is published, so a client that sees the change finds its call in
   // the journal.
   Journal({"", self.Id(), operation, "", "ok ruleset=" + id});
   PublishFirewall();
}

// Applies one firewall command under lock_ and publishes afterwards, as PublishFirewall takes that
// lock again. A refused command throws before it has changed anything.
std::string Standin::FirewallCommand(const std::string& rest)
{
   std::istringstream words(rest);
   std::string verb;
   words >> verb;
   {
      std::lock_guard<std::mutex> hold(lock_);
      if (verb == "ovo-ports") {
         int32_t tcp = 0;
         int32_t udp = 0;
         // Both ports are read and checked before either is stored. A missing word, or a number
         // too large for the type, fails the extraction and is refused in the same way.
         if (!(words >> tcp >> udp) || tcp < 1 || tcp > 65535 || udp < 1 || udp > 65535) {
            throw std::invalid_argument("expected ovo-ports TCP UDP, each in 1..65535");
         }
         firewall_.ovoTcpPort = tcp;
         firewall_.ovoUdpPort = udp;
      } else if (verb == "ovo-remove") {
         auto& rulesets = firewall_.rulesets;
         // Removing it a second time is no error. Until a reset, EnableRuleset for this id ends in
         // NotFound.
         rulesets.erase(std::remove_if(rulesets.begin(), rulesets.end(),
                                       [](const std::pair<std::string, bool>& entry) {
                                          return entry.first == kOvoRuleset;
                                       }),
                        rulesets.end());
      } else if (verb == "fail-enable") {
         firewall_.failNextEnable = true;
         // Nothing visible has changed yet, so this returns without publishing.
         return "ok";
      } else if (verb == "set") {
         std::string id;
         std::string state;
         words >> id >> state;
         if (state != "on" && state != "off") {
            throw std::invalid_argument("expected set ID on|off");
         }
         bool known = false;
         for (auto& entry : firewall_.rulesets) {
            if (entry.first == id) {
               known = true;
               entry.second = state == "on";
            }
         }
         if (!known) {
            throw std::invalid_argument("no ruleset " + id);
         }
      } else if (verb == "reset") {
         // Puts back the ports, the rulesets and their switches, and drops a failure that was
         // armed but not yet used.
         firewall_ = FirewallState();
      } else {
         throw std::invalid_argument("expected ovo-ports, ovo-remove, fail-enable, set or reset");
      }
   }
   PublishFirewall();
   return "ok";
}

} // namespace KelpdStandin
