// The usage text of the program: the commands most sessions need, one line each.
#include "cli/app.h"

namespace ludra::cli {

namespace {

// A raw string with the USAGE delimiter, so quotes, brackets and the lone ")" in the text need no
// escaping. The text ends right before the closing delimiter, so its last line has no trailing
// newline. Each command gets one line, and a new command needs its line added here. The
// environment variables and the default address named at the end are only text: nothing in this
// file reads them.
constexpr std::string_view kUsage = R"USAGE(Usage: ludra <command> [args...]

Commands:
  task add "<brief>" [--type] [--priority] [--pipeline] [--caps a,b] [--files f1,f2]
  task done <id>
  task project <id...> <project>
  image "<prompt>" [--negative --size WxH --steps N --seed S --model M --project P]
  land <task-id>   (land an approved execute-review pipeline)
  tracker <providers | show [--project P] | set --provider <p> --base-url <u> --token <t> [...] | rm [--project P]>
  notify <targets | show [--project P] | set --target <t> --url <u> [...] | test [--project P] | rm --target <t>>
  budget <show [--project P] | set --limit <usd> [--alert-pct N] [--hard-stop] | rm [--project P]>
  policy <show [--project P] | set --local-only[=true|false] | rm [--project P]>   (data-egress control)
  land-policy <show [--project P] | set --min-approvers N [--landers a,b] | rm [--project P]>
  sso <show | set --issuer <u> --client-id <id> --client-secret <s> --redirect-url <u> [--enabled] | enable | disable>   (SSO/OIDC; SCIM at /scim/v2/Users)
  saml <show | set --sp-entity-id <u> --acs-url <u> (--idp-metadata-url <u> | --idp-metadata-file <p>) [--enabled] | enable | disable>
  board [--status]
  cost [--since]
  workers
  workers rm <id...>
  endpoints
  endpoint add --provider <p> --model <m> [--address --machine --tier --cost-in --cost-out]
  endpoint add-ollama [--url] [--tier]
  endpoint rm <id...>
  init [--coordinator] [--ollama]
  session register [--name] [--role] [--host] [--caps a,b] [--meta k=v,k=v]
  sessions
  session heartbeat
  project use <name>
  projects
  protocol [set <file>]
  claim <path...> [--branch] [--note]
  claims [--all]
  unclaim <id>
  msg send <to> "<body>" [--kind task]
  inbox [--all]
  msg ack <id>
  jobs [--host h] [--all]
  job set --name <n> [--host] [--schedule] [--recipe] [--status]
  job rm <name>
  fact set <key> <value>
  fact get <key>
  facts
  backup
  runner join <coordinator> --token <t> [--name] [--ollama] [--install]
  runner update [--restart] [--runner-bin <path>] [--coordinator <url>]

Connection: set LUDRA_COORDINATOR (default http://localhost:7000) and LUDRA_TOKEN.)USAGE";

}  // namespace

// Hands out a view of a constexpr literal with static storage, so callers may keep the view for
// the whole run without copying it.
std::string_view Usage() { return kUsage; }

}  // namespace ludra::cli
