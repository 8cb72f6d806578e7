// Files between this machine and the coordinator's file store, and the two kinds of GPU work
// that need no repository: render jobs and generated images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/config.h"

namespace ludra::cli {

namespace {

// Stores one local file on the coordinator; with fast set, the host and absolute path are
// recorded too, so a render host may copy it directly.
Result<records::File> UploadOrRefFile(App& app, const std::string& local, std::string name,
                                      const std::string& kind, const std::string& task, bool fast) {
  // stat follows links, so a link to a regular file uploads its target. The path itself must
  // exist.
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return fail(fs::os_failure("stat", local, errno));
  if (S_ISDIR(st.st_mode)) {
    return fail(Errc::bad_input, local + " is a directory (single files only for now)");
  }
  // With no name given the basename is used, e.g. /tmp/a/scene.blend is stored as scene.blend.
  if (name.empty()) name = path::base(local);
  std::string src;
  if (fast) {
    // Made absolute lexically, links left as they are: the render host copies the path as given.
    std::string abs;
    if (local.starts_with("/")) {
      abs = path::clean(local);
    } else if (char* cwd = ::getcwd(nullptr, 0); cwd != nullptr) {
      abs = path::join(cwd, local);
      std::free(cwd);
    }
    // The reference takes the form host:absolute-path.
    if (!abs.empty()) src = HostName() + ":" + abs;
  }
  return app.client.UploadInlineFile(app.stop, task, name, kind, local, src);
}

Status FileAdd(App& app, Args args) {
  FlagSet flags("file add");
  flags.add_string("task", "", "attach to this task id");
  flags.add_string("name", "", "logical dest name (default: basename)");
  flags.add_string("kind", "input", "file kind: input|training|output");
  flags.add_bool("fast", false,
                 "also record the source for a direct rsync fast-path to the endpoint");
  // The value given before the options is the local path. An empty result means none was given.
  const std::string local = ParseWithLeadingValue(app, flags, args);
  if (local.empty()) {
    return fail(Errc::bad_input,
                "usage: ludra file add <path> [--task id] [--name dest] [--kind input|training] "
                "[--fast]");
  }
  auto f = UploadOrRefFile(app, local, flags.get_string("name"), flags.get_string("kind"),
                           flags.get_string("task"), flags.get_bool("fast"));
  if (!f) return fail(f.error());
  app.out << fmt::visible(f->id) << "\t" << fmt::visible(f->name) << "\t" << fmt::visible(f->mode)
          << "\t" << f->size << " bytes\n";
  return {};
}

Status FileGet(App& app, Args whole) {
  const std::vector<std::string> words = PlainWords(app, "file get", whole);
  const Args args = words;
  if (args.empty()) return fail(Errc::bad_input, "usage: ludra file get <id> [dest]");
  const std::string& id = args[0];
  auto meta = app.client.GetFileMeta(app.stop, id);
  if (!meta) return fail(meta.error());
  // Direct-mode files live on another host, so the command names that location instead of
  // downloading.
  if (meta->mode == "direct") {
    return fail(Errc::bad_input,
                "file " + id + " is direct (at " + meta->src + "); fetch it from there");
  }
  // Without a second argument only the last component of the coordinator's name is used, so the
  // file lands in the current directory.
  const std::string dest = args.size() > 1 ? args[1] : path::base(meta->name);
  // The content lands beside the destination first and replaces it only once whole, so a failed
  // transfer never destroys a file that was already there.
  std::string tmp = dest + ".XXXXXX";
  // mkstemp replaces the six X characters in place and creates the file with mode 0600 beside
  // dest. Because it is on the same filesystem, the final rename is atomic.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(fs::os_failure("open", dest, errno));
  auto drop = [&tmp] { ::unlink(tmp.c_str()); };
  // umask can only be read by setting it, so it is set to 0 and restored at once. With the usual
  // 022, the temporary file is then widened to 0644, as a newly created file would be.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  // Chunks are written as they arrive. A short write loops on the remainder and an interrupted one
  // retries, so each chunk is either fully written or ends the download with an error.
  auto name = app.client.DownloadFile(app.stop, id, [fd, &dest](std::string_view chunk) -> Status {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(fs::os_failure("write", dest, errno));
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  });
  // Data is flushed to disk only when the download succeeded, and before the rename makes it
  // visible.
  if (name && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    drop();
    return fail(fs::os_failure("sync", dest, err));
  }
  // The descriptor is closed on every path. A close error matters only when the download
  // succeeded; otherwise the download error is reported just below.
  if (::close(fd) != 0 && name) {
    const int err = errno;
    drop();
    return fail(fs::os_failure("close", dest, err));
  }
  if (!name) {
    drop();
    return fail(name.error());
  }
  // Only here does the temporary file replace dest. Until this point an existing dest is
  // untouched.
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    drop();
    return fail(fs::os_failure("rename", dest, err));
  }
  // Without a destination the file is named as the coordinator named it.
  app.out << "wrote " << fmt::visible(dest) << " (" << meta->size << " bytes)\n";
  return {};
}

Status FileList(App& app, Args args) {
  FlagSet flags("file ls");
  flags.add_string("task", "", "list files attached to this task id");
  ParseOptions(app, flags, args);
  // Listing works per task only, so --task is required.
  if (flags.get_string("task").empty()) {
    return fail(Errc::bad_input, "usage: ludra file ls --task <id>");
  }
  auto files = app.client.ListTaskFiles(app.stop, flags.get_string("task"));
  if (!files) return fail(files.error());
  std::string table = "ID\tNAME\tKIND\tMODE\tSIZE\n";
  for (const records::File& f : *files) {
    table += fmt::visible(f.id) + "\t" + fmt::visible(f.name) + "\t" + fmt::visible(f.kind) + "\t" +
             fmt::visible(f.mode) + "\t" + std::to_string(f.size) + "\n";
  }
  return PrintTable(app, table);
}

// The capability word of an image checkpoint: lower-case letters and digits, every other run of
// characters one "-", none at either end.
std::string ImageModelSlug(std::string_view name) {
  // Example: SD_XL Base 1.0 becomes sd-xl-base-1-0. A leading run adds no dash because the slug is
  // still empty, and a trailing run adds none because nothing follows. A name with no letters or
  // digits gives an empty slug.
  std::string slug;
  bool gap = false;
  for (char c : name) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (gap && !slug.empty()) slug += '-';
      gap = false;
      slug += l;
    } else {
      gap = true;
    }
  }
  return slug;
}

// "WxH": blanks before each number skipped, anything after the second number ignored.
bool ParseSize(std::string text, int64_t& w, int64_t& h) {
  // Lower-cased first, so 1024X768 is accepted like 1024x768.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  long long a = 0, b = 0;
  // Both numbers must be read, so 1024x or x768 fails. A sign is accepted, so -5x10 parses and the
  // caller filters it.
  if (std::sscanf(text.c_str(), "%lldx%lld", &a, &b) != 2) return false;
  w = a;
  h = b;
  return true;
}

// Image options JSON-encoded into the task's single context ref. Each field is set only when its
// option differs from the flag default.
struct ImageParams {
  std::optional<int64_t> height;
  std::optional<std::string> model;
  std::optional<std::string> negative;
  std::optional<int64_t> seed;
  std::optional<int64_t> steps;
  std::optional<int64_t> width;

  // Only the options given, in key order.
  static constexpr auto json_fields() {
    return std::tuple{json::field_omitempty("height", &ImageParams::height),
                      json::field_omitempty("model", &ImageParams::model),
                      json::field_omitempty("negative", &ImageParams::negative),
                      json::field_omitempty("seed", &ImageParams::seed),
                      json::field_omitempty("steps", &ImageParams::steps),
                      json::field_omitempty("width", &ImageParams::width)};
  }
};

}  // namespace

Status RunFile(App& app, Args args) {
  if (args.empty()) return fail(Errc::bad_input, "usage: ludra file <add|get|ls> ...");
  if (args[0] == "add") return FileAdd(app, args.subspan(1));
  if (args[0] == "get") return FileGet(app, args.subspan(1));
  if (args[0] == "ls") return FileList(app, args.subspan(1));
  return fail(Errc::bad_input,
              "unknown file subcommand " + fmt::quote(args[0]) + " (want add|get|ls)");
}

Status RunRender(App& app, Args args) {
  FlagSet flags("render");
  flags.add_int("priority", 3, "priority 1 (top) .. 4");
  flags.add_string("workdir", "", "remote working directory for the job");
  flags.add_int("timeout", 0, "per-job timeout in seconds (0 = driver default)");
  flags.add_string("file", "", "comma-separated local input files to transfer to the GPU box");
  flags.add_string("output", "", "comma-separated remote output paths to capture back");
  flags.add_bool("training", false, "mark transferred --file inputs as training data");
  flags.add_bool("fast", false,
                 "use the direct rsync fast-path to the endpoint (still stored on the server)");
  // The default comes from the loaded config, read when the flag is registered.
  flags.add_string("project", LoadConfig().project, "project this task belongs to");
  const std::string command = ParseWithLeadingValue(app, flags, args);
  if (command.empty()) {
    return fail(Errc::bad_input, "command is required: ludra render \"<command>\" [flags]");
  }
  // Context refs are built in a fixed order: workdir, then timeout, then each uploaded file as
  // file:<id>, then each output path as output:<path>.
  records::StrList refs = records::StrList::Empty();
  if (!flags.get_string("workdir").empty())
    refs.push_back("workdir=" + flags.get_string("workdir"));
  // A timeout below 1 is left out, so the driver's own default applies.
  if (flags.get_int("timeout") >= 1) {
    refs.push_back("timeout=" + std::to_string(flags.get_int("timeout")));
  }
  const std::string kind = flags.get_bool("training") ? "training" : "input";
  for (const std::string& piece : SplitList(flags.get_string("file"))) {
    // Each input is uploaded before the task exists, so no task id is attached. A failure ends the
    // command with the earlier files already stored.
    auto f = UploadOrRefFile(app, piece, "", kind, "", flags.get_bool("fast"));
    if (!f) return fail(wrap("transfer " + piece, f.error()));
    // Progress goes to app.err, so app.out carries only the new task id.
    app.err << "stored " << fmt::visible(f->name) << " on server (" << fmt::visible(f->id) << ")\n";
    refs.push_back("file:" + f->id);
  }
  for (const std::string& piece : SplitList(flags.get_string("output"))) {
    refs.push_back("output:" + piece);
  }
  records::Task task;
  task.type = "render";
  task.brief = command;
  task.priority = flags.get_int("priority");
  // Only a worker offering gpu-render can take this task.
  task.required_caps = records::StrList{"gpu-render"};
  task.context_refs = refs;
  task.project = flags.get_string("project");
  task.deps = records::StrList::Empty();
  auto id = app.client.CreateTask(app.stop, task);
  if (!id) return fail(id.error());
  app.out << fmt::visible(*id) << "\n";
  return {};
}

Status RunImage(App& app, Args args) {
  FlagSet flags("image");
  flags.add_int("priority", 3, "priority 1 (top) .. 4");
  flags.add_string("negative", "", "negative prompt");
  flags.add_string("size", "", "image size WxH, e.g. 1024x1024");
  flags.add_int("steps", 0, "sampler steps (0 = runner/schnell default)");
  flags.add_int("seed", 0, "seed (0 = random)");
  flags.add_string("model", "", "checkpoint/model name (overrides runner default)");
  flags.add_string("project", LoadConfig().project, "project this task belongs to");
  const std::string prompt = ParseWithLeadingValue(app, flags, args);
  if (prompt.empty()) {
    return fail(Errc::bad_input, "prompt is required: ludra image \"<prompt>\" [flags]");
  }
  ImageParams p;
  if (const std::string& size = flags.get_string("size"); !size.empty()) {
    int64_t w = 0, h = 0;
    if (!ParseSize(size, w, h)) {
      return fail(Errc::bad_input,
                  "invalid --size " + fmt::quote(size) + " (want WxH, e.g. 1024x1024)");
    }
    // A zero or negative dimension is dropped rather than sent, e.g. 0x768 sends only a height.
    if (w > 0) p.width = w;
    if (h > 0) p.height = h;
  }
  if (!flags.get_string("negative").empty()) p.negative = flags.get_string("negative");
  // Steps of 0 and seed of 0 are left out, so the runner's defaults apply.
  if (flags.get_int("steps") > 0) p.steps = flags.get_int("steps");
  if (flags.get_int("seed") != 0) p.seed = flags.get_int("seed");
  const std::string& model = flags.get_string("model");
  records::StrList caps{"image-gen"};
  if (!model.empty()) {
    p.model = model;
    // The checkpoint name is sent as-is and also turned into a capability, so only a worker
    // advertising image-model:<slug> can take the task.
    caps.push_back("image-model:" + ImageModelSlug(model));
  }
  records::Task task;
  task.type = "image";
  task.brief = prompt;
  task.priority = flags.get_int("priority");
  task.required_caps = caps;
  // With --size 1024x768 and --seed 7, only height, seed and width appear in the encoded object.
  task.context_refs = records::StrList{json::encode(p)};
  task.project = flags.get_string("project");
  task.deps = records::StrList::Empty();
  auto id = app.client.CreateTask(app.stop, task);
  if (!id) return fail(id.error());
  app.out << fmt::visible(*id) << "\n";
  return {};
}

}  // namespace ludra::cli
