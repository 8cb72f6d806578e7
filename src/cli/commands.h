// The command handlers the dispatcher's table names. Each gets the arguments after the words
// that selected it and returns its failure, which the dispatcher prints and turns into status 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/app.h"

namespace ludra::cli {

// Tasks and the board.
Status RunTaskAdd(App& app, Args args);
Status RunTaskDone(App& app, Args args);
Status RunTaskProject(App& app, Args args);
Status RunLand(App& app, Args args);
Status RunBoard(App& app, Args args);

// Reviews: "list", "show", "claim", "approve", "reject" are chosen by the handler.
Status RunReview(App& app, Args args);

// Agent sessions and messages.
Status RunSessionRegister(App& app, Args args);
Status RunSessionHeartbeat(App& app, Args args);
Status RunSessions(App& app, Args args);
Status RunMsgSend(App& app, Args args);
Status RunInbox(App& app, Args args);
Status RunMsgAck(App& app, Args args);

// Coordination between sessions.
Status RunClaim(App& app, Args args);
Status RunClaims(App& app, Args args);
Status RunUnclaim(App& app, Args args);
Status RunFactSet(App& app, Args args);
Status RunFactGet(App& app, Args args);
Status RunFacts(App& app, Args args);
Status RunBackup(App& app, Args args);
Status RunJobs(App& app, Args args);
Status RunJobSet(App& app, Args args);
Status RunJobRm(App& app, Args args);
Status RunProjects(App& app, Args args);
Status RunProjectUse(App& app, Args args);
Status RunProtocol(App& app, Args args);
Status RunProtocolSet(App& app, Args args);

// Administration: subcommands are chosen by the handlers.
Status RunToken(App& app, Args args);
Status RunAccount(App& app, Args args);
Status RunAudit(App& app, Args args);
Status RunCost(App& app, Args args);
Status RunWorkers(App& app, Args args);
Status RunEndpoints(App& app, Args args);
Status RunCapability(App& app, Args args);

// Machine set-up and the runner executable.
Status RunInit(App& app, Args args);
Status RunRunnerJoin(App& app, Args args);
Status RunRunnerUpdate(App& app, Args args);

// Endpoint and worker removal and registration.
Status RunEndpointAdd(App& app, Args args);
Status RunEndpointAddOllama(App& app, Args args);
Status RunEndpointRm(App& app, Args args);
Status RunWorkerRm(App& app, Args args);

// Governance settings.
Status RunBudget(App& app, Args args);
Status RunPolicy(App& app, Args args);
Status RunLandPolicy(App& app, Args args);
Status RunFrontier(App& app, Args args);

// Reports and forge settings.
Status RunReport(App& app, Args args);
Status RunReports(App& app, Args args);
Status RunGitHub(App& app, Args args);
Status RunForge(App& app, Args args);

// Integration settings.
Status RunNotify(App& app, Args args);
Status RunTracker(App& app, Args args);
Status RunSSO(App& app, Args args);
Status RunSAML(App& app, Args args);

// Diagnostics and files.
Status RunDiag(App& app, Args args);
Status RunFile(App& app, Args args);
Status RunRender(App& app, Args args);
Status RunImage(App& app, Args args);
// Where `diag export` writes without --out: Desktop, else Documents, else the home folder, else
// the current folder.
std::string DiagExportDir();

// Shared by several groups.
// The machine's host name; "" when it cannot be read.
std::string HostName();
// A time in Unix seconds as a relative age: "never", "just now", "5s ago", "3m ago", "2h ago",
// "4d ago". AgoAt measures from now instead of the clock.
std::string Ago(int64_t t);
std::string AgoAt(int64_t t, int64_t now);
// The registered name of a worker id; the id itself when it is unknown or the list fails.
std::string SessionName(App& app, const std::string& worker_id);
// The failure of a command that needs a registered session.
Status NoSession();
// The model names of the Ollama server at base_url, in its order.
[[nodiscard]] Result<std::vector<std::string>> DetectOllamaModels(std::stop_token stop,
                                                                  const std::string& base_url);
// Where to start an executable called name: name itself when it holds "/", else its place on the
// search path, else the file of that name beside this program or, in a build tree, in the folder
// of that name beside this program's folder; else name unchanged.
std::string ResolveExec(const std::string& name);
// The per-user service unit that runs the runner executable with its configuration file.
std::string ServiceUnit(const std::string& exe, const std::string& config_path);

}  // namespace ludra::cli
