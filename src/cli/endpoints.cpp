// Changing the coordinator's model endpoints and workers by hand: register an Ollama server's
// models or one endpoint of any provider, and remove endpoints or workers.
#include <string>

#include "base/fmt.h"
#include "cli/commands.h"

namespace ludra::cli {

namespace {

// Removes each id in order; the first failure ends the run, earlier removals stay.
Status RemoveEach(App& app, std::string_view command, Args args, std::string_view what,
                  Status (Client::*remove)(std::stop_token, std::string_view) const) {
  // PlainWords yields the ids. remove is a const member of Client, called on app.client with the
  // shared stop token.
  const std::vector<std::string> ids = PlainWords(app, command, args);
  for (const std::string& id : ids) {
    if (auto st = (app.client.*remove)(app.stop, id); !st) {
      return fail(wrap("remove " + std::string(what) + " " + id, st.error()));
    }
    // Each success is reported before the next id is tried, so the output shows exactly which
    // removals took effect before a failure.
    app.out << "removed " << what << " " << id << "\n";
  }
  return {};
}

}  // namespace

// Registers one endpoint per model the server reports, all sharing the URL and the tier. No
// machine is recorded for them.
Status RunEndpointAddOllama(App& app, Args args) {
  FlagSet flags("endpoint add-ollama");
  flags.add_string("url", "http://localhost:11434", "Ollama server URL");
  flags.add_int("tier", 3, "capability tier for the registered endpoints");
  ParseOptions(app, flags, args);
  const std::string url = flags.get_string("url");
  auto models = DetectOllamaModels(app.stop, url);
  if (!models) return fail(wrap("detect ollama models", models.error()));
  // An empty model list is reported and counts as success, not as an error.
  if (models->empty()) {
    app.out << "no models found at " << fmt::visible(url) << "\n";
    return {};
  }
  for (const std::string& m : *models) {
    records::Endpoint e;
    e.provider = "ollama";
    e.address = url;
    e.model = m;
    e.capability_tier = flags.get_int("tier");
    e.available = true;
    auto id = app.client.AddEndpoint(app.stop, e);
    // A failure part-way through leaves the models already registered in place.
    if (!id) return fail(wrap("register ollama/" + m, id.error()));
    // The names are the Ollama server's, the id the coordinator's: shown, never obeyed.
    app.out << "registered ollama/" << fmt::visible(m) << " (id " << fmt::visible(*id) << ")\n";
  }
  return {};
}

// Provider and model are required here. Address, machine and both costs may stay empty or zero.
Status RunEndpointAdd(App& app, Args args) {
  FlagSet flags("endpoint add");
  flags.add_string("provider", "", "provider, e.g. anthropic, openai, ollama (required)");
  flags.add_string("model", "", "model id (required)");
  flags.add_string("address", "", "endpoint address / base URL");
  flags.add_string("machine", "", "the worker/host this endpoint belongs to");
  flags.add_int("tier", 5, "capability tier (ollama-local is 3; frontier is 5)");
  flags.add_float("cost-in", 0, "input cost per Mtok (USD)");
  flags.add_float("cost-out", 0, "output cost per Mtok (USD)");
  ParseOptions(app, flags, args);
  // Checked after parsing, so a missing provider and a missing model give the same usage message.
  if (flags.get_string("provider").empty() || flags.get_string("model").empty()) {
    return fail(Errc::bad_input,
                "usage: ludra endpoint add --provider <p> --model <m> [--address --machine --tier "
                "--cost-in --cost-out]");
  }
  records::Endpoint e;
  e.provider = flags.get_string("provider");
  e.address = flags.get_string("address");
  e.model = flags.get_string("model");
  e.cost_in_per_mtok = flags.get_float("cost-in");
  e.cost_out_per_mtok = flags.get_float("cost-out");
  e.capability_tier = flags.get_int("tier");
  e.machine = flags.get_string("machine");
  e.available = true;
  auto id = app.client.AddEndpoint(app.stop, e);
  // The coordinator's error is returned unwrapped.
  if (!id) return fail(id.error());
  app.out << "registered " << e.provider << "/" << e.model << " on " << e.machine << " (id "
          << fmt::visible(*id) << ")\n";
  return {};
}

// Both remove commands go through RemoveEach. They differ only in the Client method called and the
// words used in messages.
Status RunEndpointRm(App& app, Args args) {
  return RemoveEach(app, "endpoint rm", args, "endpoint", &Client::DeleteEndpoint);
}

Status RunWorkerRm(App& app, Args args) {
  return RemoveEach(app, "workers rm", args, "worker", &Client::DeleteWorker);
}

}  // namespace ludra::cli
