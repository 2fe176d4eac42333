// kelvane-release: the release engineer's tool. Packs application folders into full packages, makes
// delta packages between two full packages (and applies them, as the native installer's "patch" does),
// and writes the unsigned release feed that the updater's "sign-feed" signs.
//
// Results go to standard output (the path of a written package); a failure is one line on standard
// error and exit status 1.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/exception_guard.h"
#include "platform/file_io.h"
#include "tools/release/delta.h"
#include "tools/release/feed_builder.h"
#include "tools/release/pack.h"
#include "tools/release/progress_line.h"

namespace kelvane::release {
namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  kelvane-release pack --app-dir DIR --id ID --version VERSION [--title TEXT] [--channel NAME]\n"
    "                       [--authors TEXT] [--description TEXT] [--main-exe NAME]\n"
    "                       [--release-notes FILE] [--release-notes-html FILE]\n"
    "                       [--field ELEMENT=TEXT]... [--output-dir DIR]\n"
    "  kelvane-release delta --old FULL_PACKAGE --new FULL_PACKAGE [--output-dir DIR]\n"
    "  kelvane-release patch --old FULL_PACKAGE --output PACKAGE --delta DELTA [--delta DELTA]...\n"
    "  kelvane-release feed --minimum-client-version VERSION --required-backend-commit COMMIT\n"
    "                       --source-commit [VERSION=]COMMIT [--source-commit ...] --output FILE PACKAGE...\n";

// Thrown for command line mistakes and caught in run, which prints its message followed by the
// usage text; errors returned as Status print only their own line.
struct UsageError {
  std::string message;
};

// The options of one command: each "--name value"; names in `repeatable` may come several times,
// others once; anything not starting with "--" is an operand.
struct Options {
  // Keyed by option name without the leading dashes; a key exists only once a value was pushed,
  // which is why get may call front().
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> operands;

  // Yields the first value, which is the only one for a single option.
  std::optional<std::string> get(const std::string& name) const {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second.front();
  }
  // Values come back in the order they were given on the command line.
  std::vector<std::string> all(const std::string& name) const {
    auto found = values.find(name);
    return found == values.end() ? std::vector<std::string>{} : found->second;
  }
  std::string required(const std::string& name) const {
    auto value = get(name);
    if (!value) throw UsageError{"missing --" + name};
    return *value;
  }
};

// Every word starting with "--" takes the next word as its value, whatever it looks like: "--id
// --version" sets id to "--version". "--id=x" is not split and is refused as the unknown option
// "id=x".
Options parse_options(const std::vector<std::string>& args, const std::set<std::string>& single,
                      const std::set<std::string>& repeatable, bool operands_allowed) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (!word.starts_with("--")) {
      if (!operands_allowed) throw UsageError{"unexpected operand " + word};
      options.operands.push_back(word);
      continue;
    }
    const std::string name = word.substr(2);
    if (!single.contains(name) && !repeatable.contains(name)) throw UsageError{"unknown option " + word};
    if (i + 1 >= args.size()) throw UsageError{"missing value for " + word};
    auto& slot = options.values[name];
    // The slot is created before this check, but an option given twice throws before anything else
    // reads the options.
    if (!slot.empty() && !repeatable.contains(name)) throw UsageError{word + " given twice"};
    slot.push_back(args[++i]);
  }
  return options;
}

// Adds the file's path as context to the reader's error.
Result<std::string> read_text(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(text.error().context("Cannot read " + path));
  return text;
}

// Builds the manifest in a fixed order: id and version, then the plain options, the two release
// note files and each --field in the order given. render_manifest refuses repeated elements, so
// "--title A --field title=B" fails there.
Status run_pack(const std::vector<std::string>& args) {
  const Options options = parse_options(args,
                                        {"app-dir", "id", "version", "title", "channel", "authors", "description",
                                         "main-exe", "release-notes", "release-notes-html", "output-dir"},
                                        {"field"}, false);
  PackRequest request;
  request.app_dir = options.required("app-dir");
  request.output_dir = options.get("output-dir").value_or(".");
  request.manifest = {{"id", options.required("id")}, {"version", options.required("version")}};
  // Command line option names paired with their manifest element names; only main-exe differs in
  // form (mainExe).
  const std::pair<const char*, const char*> plain[] = {{"title", "title"},
                                                       {"channel", "channel"},
                                                       {"authors", "authors"},
                                                       {"description", "description"},
                                                       {"main-exe", "mainExe"}};
  for (const auto& [option, element] : plain) {
    if (auto value = options.get(option)) request.manifest.emplace_back(element, *value);
  }
  for (const auto& [option, element] :
       {std::pair{"release-notes", "releaseNotes"}, std::pair{"release-notes-html", "releaseNotesHtml"}}) {
    if (auto path = options.get(option)) {
      auto text = read_text(*path);
      if (!text) return std::unexpected(text.error());
      request.manifest.emplace_back(element, *text);
    }
  }
  for (const std::string& field : options.all("field")) {
    const auto equals = field.find('=');
    // The text is split at the first "=", so "title=a=b" gives the element "title" with the text
    // "a=b".
    if (equals == std::string::npos) throw UsageError{"--field needs ELEMENT=TEXT"};
    request.manifest.emplace_back(field.substr(0, equals), field.substr(equals + 1));
  }
  ProgressLine line;
  // The lambda refers to line, which lives until pack_package has returned.
  request.progress = [&](double fraction) { line.update("Packing", fraction); };
  auto written = pack_package(request);
  if (!written) return std::unexpected(written.error());
  // The written package's path is the only output on standard output.
  std::printf("%s\n", written->c_str());
  return {};
}

Status run_delta(const std::vector<std::string>& args) {
  const Options options = parse_options(args, {"old", "new", "output-dir"}, {}, false);
  // The output folder defaults to the current folder.
  auto written = make_delta(options.required("old"), options.required("new"), options.get("output-dir").value_or("."));
  if (!written) return std::unexpected(written.error());
  std::printf("%s\n", written->c_str());
  return {};
}

// Applies the deltas in the order given; --old and --output are checked first, then at least one
// --delta is required.
Status run_patch(const std::vector<std::string>& args) {
  const Options options = parse_options(args, {"old", "output"}, {"delta"}, false);
  const auto deltas = options.all("delta");
  const std::string old_package = options.required("old");
  const std::string output = options.required("output");
  if (deltas.empty()) throw UsageError{"missing --delta"};
  return apply_delta(old_package, {deltas.begin(), deltas.end()}, output);
}


// Anything that is not an option is a package path; at least one is needed.
Status run_feed(const std::vector<std::string>& args) {
  const Options options =
      parse_options(args, {"minimum-client-version", "required-backend-commit", "output"}, {"source-commit"}, true);
  FeedRequest request;
  request.minimum_client_version = options.required("minimum-client-version");
  request.required_backend_commit = options.required("required-backend-commit");
  const std::string output = options.required("output");
  for (const std::string& commit : options.all("source-commit")) {
    // Split at the first "=": "1.2.0=abc" maps version "1.2.0" to commit "abc", and a later entry
    // for the same version replaces the earlier one. A value without "=" becomes the default,
    // allowed once.
    const auto equals = commit.find('=');
    if (equals == std::string::npos) {
      if (!request.default_source_commit.empty()) throw UsageError{"more than one --source-commit without VERSION="};
      request.default_source_commit = commit;
    } else {
      request.source_commits[commit.substr(0, equals)] = commit.substr(equals + 1);
    }
  }
  if (options.operands.empty()) throw UsageError{"no packages given"};
  for (const std::string& package : options.operands) request.packages.emplace_back(package);
  ProgressLine line;
  request.progress = [&](std::string_view file, std::uint64_t done, std::uint64_t total) {
    line.update("Hashing " + std::string(file),
                total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total));
  };
  auto text = build_feed(request);
  if (!text) return std::unexpected(text.error());
  return write_feed_output(output, *text);
}

// No words prints the usage on standard error with status 1; an explicit help request prints it on
// standard output with status 0.
int run(const std::vector<std::string>& words) {
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    std::fputs(kUsage, words.empty() ? stderr : stdout);
    return words.empty() ? 1 : 0;
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  try {
    Status status;
    if (words[0] == "pack") {
      status = run_pack(args);
    } else if (words[0] == "delta") {
      status = run_delta(args);
    } else if (words[0] == "patch") {
      status = run_patch(args);
    } else if (words[0] == "feed") {
      status = run_feed(args);
    } else {
      throw UsageError{"unknown command " + words[0]};
    }
    // A returned error is rendered on one line with the tool's prefix and gives status 1.
    if (!status) {
      std::fprintf(stderr, "kelvane-release: %s\n", status.error().render().c_str());
      return 1;
    }
    return 0;
  } catch (const UsageError& error) {
    std::fprintf(stderr, "kelvane-release: %s\n%s", error.message.c_str(), kUsage);
    return 1;
  }
}

}  // namespace
}  // namespace kelvane::release

// main returns what run_guarded returns; its second callback prints a message in the same one-line
// form run uses for errors.
int main(int argc, char** argv) {
  return kelvane::run_guarded(
      [&] { return kelvane::release::run(std::vector<std::string>(argv + 1, argv + argc)); },
      [](const std::string& message) { std::fprintf(stderr, "kelvane-release: %s\n", message.c_str()); });
}
