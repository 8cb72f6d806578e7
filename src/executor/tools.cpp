/*
 * Gathers a task's tools into one registry and lists their definitions for the model.
 * ToolsWithPolicy keys the five file tools, the run tool made from the policy and the done tool by
 * their definitions' names, and ToolDefs returns those definitions in the map's name order. The
 * done tool's result text is its decoded summary.
 */
#include "executor/tools.h"

#include <utility>

#include "executor/tool_impl.h"

namespace ludra::executor {

namespace {

struct DoneArgs {
  std::string summary;
  static constexpr auto json_fields() {
    return std::tuple{json::field("summary", &DoneArgs::summary)};
  }
};

Tool DoneTool() {
  Tool t;
  t.def = {"done", "Signal the task is complete with a short summary.",
           R"j({"type":"object","required":["summary"],"additionalProperties":false,)j"
           R"j("properties":{"summary":{"type":"string"}}})j"};
  t.run = [](std::stop_token, const std::string&, std::string_view args) -> Result<std::string> {
    auto a = detail::DecodeArgs<DoneArgs>(args);
    if (!a) return fail(a.error());
    return std::move(a->summary);
  };
  return t;
}

}  // namespace

std::vector<llm::ToolDef> ToolDefs(const Registry& reg) {
  std::vector<llm::ToolDef> defs;
  defs.reserve(reg.size());
  for (const auto& [name, tool] : reg) defs.push_back(tool.def);
  return defs;
}

Registry ToolsWithPolicy(const RunPolicy& policy) {
  Registry reg;
  for (Tool t :
       {detail::ReadFileTool(), detail::WriteFileTool(policy.box), detail::EditTool(policy.box),
        detail::ListTool(), detail::GrepTool(), MakeRun(policy), DoneTool()}) {
    // The name is copied first: moving t.def.name in as the key would leave the stored tool's
    // definition without its name.
    std::string name = t.def.name;
    reg.emplace(std::move(name), std::move(t));
  }
  return reg;
}

}  // namespace ludra::executor
