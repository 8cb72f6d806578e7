/*
 * Turns the app's UpdateOptions into update::Options, rebuilt on each call, and hands them to the
 * periodic self-update loop or to a single check, logging through log::line.
 */
#include "work/update_channel.h"

#include "base/log.h"
#include "update/selfupdate.h"

namespace ludra::work {

namespace {

update::Options ChannelOptions(const UpdateOptions& in) {
  update::Options o;
  o.base_url = in.base_url;
  o.interval = in.interval;
  o.local_version = in.local_version;
  o.first_delay = in.first_delay;
  o.logf = [](std::string_view msg) { log::line(msg); };
  o.locate_executable = in.locate_executable;
  // The process's own name is left out: the new file is started under its own path.
  if (!in.argv.empty()) o.args.assign(in.argv.begin() + 1, in.argv.end());
  if (in.restart) {
    o.reexec = [restart = in.restart](const std::string& exe, const std::vector<std::string>&) {
      Status st = restart(exe);
      // A restart that returns did not replace the process, so even success becomes an error and
      // CheckOnce goes on to its exit path.
      return st ? Error::other("returned") : st.error();
    };
  }
  o.exit_process = in.exit_process;
  return o;
}

}  // namespace

UpdateChannel::UpdateChannel(UpdateOptions options) : options_(std::move(options)) {}

void UpdateChannel::Run(std::stop_token stop) { update::Run(stop, ChannelOptions(options_)); }

Status UpdateChannel::Check(std::stop_token stop) {
  auto checked = update::CheckOnce(stop, ChannelOptions(options_));
  // Whether anything was installed is dropped; only a failure is reported.
  if (!checked) return fail(checked.error());
  return {};
}

}  // namespace ludra::work
