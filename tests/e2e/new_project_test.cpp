// A new project from start to finish, over the network: the real project generator (pinned,
// started by `brisendal init` through an `npx` shim that records the call and adds the flags
// that make it non-interactive), `brisendal init` with its answers on a pipe and real `npm
// install`, then `brisendal build` with the real framework build. The "@brisendal-labs/" packages
// come from a local registry on loopback serving `npm pack` tarballs of the fixtures in
// tests/fixtures/registry_packages; everything else comes from the npm registry through a cache
// under the build tree, so a second run fetches nothing. Skipped when neither the registry nor
// the cache can give the generator.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <gtest/gtest.h>

#include "common/http/testing/scripted_server.hpp"
#include "common/json.hpp"
#include "e2e_support.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path k_fixtures = FIXTURES_DIR;
const std::string k_generator = "sv@0.17.1";
const std::string k_scope = "@brisendal-labs";

// A program on this process's PATH, or empty.
fs::path find_program(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void write_program(const fs::path& path, const std::string& text) {
  e2e::write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Records the call; the generator's call gets the pinned version and the flags that keep it
// from asking, every other call goes to the real npx.
const char* k_npx_shim =
    "#!/bin/sh\n"
    "echo \"npx $* @ $(pwd)\" >> \"$SHIM_LOG\"\n"
    "if [ \"$#\" = 3 ] && [ \"$1 $2\" = \"sv create\" ]; then\n"
    "  exec \"$REAL_NPX\" --yes \"$GENERATOR\" create --template minimal --types ts --no-add-ons --no-install \"$3\"\n"
    "fi\n"
    "exec \"$REAL_NPX\" \"$@\"\n";

// pnpm and yarn are absent: a call is recorded and fails.
const char* k_absent_manager_shim =
    "#!/bin/sh\n"
    "echo \"$(basename \"$0\") $* @ $(pwd)\" >> \"$SHIM_LOG\"\n"
    "exit 1\n";

// A package registry for one scope: packuments and tarballs from `npm pack`.
class LocalRegistry {
 public:
  std::string url() const { return server_.base_url() + "/"; }

  // Packs the package in `dir` with `npm pack` into `tarballs` and serves it.
  ::testing::AssertionResult publish(const fs::path& npm, const fs::path& dir, const fs::path& tarballs,
                                     const e2e::EnvChanges& env) {
    const auto packed = e2e::run_process_with(
        npm.string(), {"pack", "--json", "--pack-destination", tarballs.string()}, {env, "", dir});
    if (packed.exit_code != 0) return ::testing::AssertionFailure() << "npm pack in " << dir << ":\n" << packed.err;
    const auto report = common::parse_json(packed.out);
    if (!report || !report->is_array() || report->empty()) {
      return ::testing::AssertionFailure() << "npm pack printed no report:\n" << packed.out;
    }
    const common::Json& pack = (*report)[0];
    const std::string name = pack["name"], version = pack["version"], file = pack["filename"];
    const std::string tarball_path = "/tarballs/" + file;

    auto manifest = common::Json::parse(e2e::read_file(dir / "package.json"));
    manifest["_id"] = name + "@" + version;
    manifest["dist"] = {{"tarball", server_.base_url() + tarball_path},
                        {"shasum", pack["shasum"]},
                        {"integrity", pack["integrity"]}};
    common::Json packument = {{"name", name}, {"dist-tags", {{"latest", version}}}, {"versions", {{version, manifest}}}};
    // npm asks for "/@scope%2fname"; either case of the escape is the same name.
    const std::string scope = name.substr(0, name.find('/')), bare = name.substr(name.find('/') + 1);
    for (const char* slash : {"%2f", "%2F"}) {
      server_.answer("GET", "/" + scope + slash + bare, {200, packument.dump(), "application/json"});
    }
    packuments_.push_back("/" + scope + "%2f" + bare);
    server_.answer("GET", tarball_path, {200, e2e::read_file(tarballs / file), "application/octet-stream"});
    return ::testing::AssertionSuccess();
  }

  // The published packages whose metadata nobody asked for (a tarball may come from the cache).
  std::vector<std::string> unasked() const {
    std::vector<std::string> out;
    const auto seen = server_.requests();
    for (const auto& packument : packuments_) {
      bool asked = false;
      for (const auto& request : seen) asked = asked || boost::algorithm::iequals(request.target, packument);
      if (!asked) out.push_back(packument);
    }
    return out;
  }

 private:
  common::http::testing::ScriptedServer server_;
  std::vector<std::string> packuments_;
};

class NewProject : public ::testing::Test {
 protected:
  void SetUp() override {
    npm_ = find_program("npm");
    real_npx_ = find_program("npx");
    if (npm_.empty() || real_npx_.empty()) GTEST_SKIP() << "npm and npx are not installed";

    fs::create_directories(bin());
    fs::create_directories(work());
    e2e::write_file(npmrc(), "");
    write_program(bin() / "npx", k_npx_shim);
    write_program(bin() / "pnpm", k_absent_manager_shim);
    write_program(bin() / "yarn", k_absent_manager_shim);

    // The generator's metadata, from the cache when it holds it, else from the registry.
    auto probe_env = env();
    probe_env.push_back({"npm_config_fetch_timeout", "20000"});
    probe_env.push_back({"npm_config_fetch_retries", "0"});
    const auto probe = e2e::run_process_with(npm_.string(), {"view", k_generator, "version"}, {probe_env, "", work()});
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "the npm registry cannot be reached and the cache " << NPM_CACHE_DIR << " does not hold "
                   << k_generator << " (npm: " << probe.err.substr(0, probe.err.find("\nnpm error FetchError")) << ")";
    }
  }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path work() const { return dir_.path() / "work"; }
  fs::path npmrc() const { return dir_.path() / "npmrc"; }
  fs::path log() const { return dir_.path() / "calls.log"; }

  // Every child's environment: the shims first on PATH, the test's npm configuration (the local
  // registry's scope) and the shared cache, preferred over the registry for what it holds, so a
  // second run works without a network.
  e2e::EnvChanges env() const {
    return {{"PATH", bin().string() + ":" + std::getenv("PATH")},
            {"SHIM_LOG", log().string()},
            {"REAL_NPX", real_npx_.string()},
            {"GENERATOR", k_generator},
            {"npm_config_userconfig", npmrc().string()},
            {"npm_config_cache", NPM_CACHE_DIR},
            {"npm_config_prefer_offline", "true"},
            // Metadata the registry lacks (404s are never cached) is asked again each run: without
            // a network that fails at once instead of after npm's usual retries.
            {"npm_config_fetch_timeout", "60000"},
            {"npm_config_fetch_retries", "1"},
            {"npm_config_fetch_retry_mintimeout", "1000"},
            {"npm_config_fetch_retry_maxtimeout", "2000"},
            {"npm_config_update_notifier", "false"},
            {"npm_config_fund", "false"},
            {"npm_config_audit", "false"},
            {"npm_config_loglevel", "error"},
            {"CI", "true"}};
  }

  // Packs and serves the packages init names in package.json and in the functions directory.
  void publish_fixture_packages() {
    const fs::path stage = dir_.path() / "packages";
    const fs::path tarballs = dir_.path() / "tarballs";
    fs::create_directories(tarballs);
    e2e::copy_tree(k_fixtures / "registry_packages", stage);
    e2e::copy_tree(k_fixtures / "sveltekit" / "app" / "adapter", stage / "adapter-sveltekit" / "adapter");
    e2e::copy_tree(k_fixtures / "build_project" / "tools" / "functions", stage / "functions");
    for (const char* package : {"adapter-sveltekit", "vite-plugin", "platform", "functions"}) {
      ASSERT_TRUE(registry_.publish(npm_, stage / package, tarballs, env()));
    }
    e2e::write_file(npmrc(), k_scope + ":registry=" + registry_.url() + "\n");
  }

  std::string calls() const { return fs::exists(log()) ? e2e::read_file(log()) : ""; }

  e2e::TempDir dir_{"brisendal-new-project-"};
  fs::path npm_, real_npx_;
  LocalRegistry registry_;
};

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(NewProject, GeneratedThenInitialisedThenBuilt) {
  publish_fixture_packages();
  if (HasFatalFailure()) return;
  const fs::path project = work() / "app";

  // Yes to creating, the first framework; the name is the target's.
  const auto init = e2e::run_process_with(BRISENDAL_PATH, {"init", "app"}, {env(), "y\n1\n", work()});
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err << calls();
  EXPECT_TRUE(has_line(init.out, "✅ Project created successfully!")) << init.out;
  EXPECT_TRUE(has_line(init.out, "   ✓ Installed @brisendal-labs/functions")) << init.out;
  EXPECT_TRUE(has_line(init.out, "✨ Brisendal Runtime initialization complete!")) << init.out;
  // The generator passes the adapter in the Vite configuration: swapped there, no ignored
  // svelte.config.js written.
  EXPECT_FALSE(fs::exists(project / "svelte.config.js"));
  const std::string vite = e2e::read_file(project / "vite.config.ts");
  EXPECT_NE(vite.find("import adapter from '@brisendal-labs/adapter-sveltekit';"), std::string::npos) << vite;
  EXPECT_EQ(vite.find("@sveltejs/adapter-auto"), std::string::npos) << vite;
  for (const char* installed : {"adapter-sveltekit", "vite-plugin", "platform"}) {
    EXPECT_TRUE(fs::exists(project / "node_modules" / k_scope / installed / "package.json")) << installed;
  }
  EXPECT_TRUE(fs::exists(project / "functions" / "node_modules" / k_scope / "functions" / "cli.js"));

  const auto build = e2e::run_process_with(BRISENDAL_PATH, {"build", "app"}, {env(), "", work()});
  ASSERT_EQ(build.exit_code, 0) << build.out << build.err;
  EXPECT_TRUE(has_line(build.out, "  Framework build completed.")) << build.out;
  EXPECT_TRUE(has_line(build.out, "  ✅ Functions integrated into manifest")) << build.out;
  EXPECT_TRUE(has_line(build.out, "✨ Build complete!")) << build.out;

  ASSERT_TRUE(fs::is_regular_file(project / ".brisendal" / "server.js")) << build.out;
  const auto manifest = common::Json::parse(e2e::read_file(project / ".brisendal" / "manifest.json"));
  EXPECT_EQ(manifest["metadata"]["adapter"], "brisendal-test-adapter");
  EXPECT_EQ(manifest["functions"]["routes"][0]["path"], "/api/hello");

  // The generator ran where init put it, the functions tool through npx, pnpm and yarn never.
  EXPECT_EQ(calls(), "npx sv create app @ " + work().string() + "\n" +
                         "npx @brisendal-labs/functions build --dir functions --output .brisendal --production @ " +
                         project.string() + "\n");
  EXPECT_EQ(registry_.unasked(), std::vector<std::string>{});

  // The build serves the generated page.
  e2e::PreviewServer preview(BRISENDAL_PATH, project / ".brisendal");
  ASSERT_TRUE(preview.ready()) << preview.output();
  const auto page = e2e::http_request("GET", preview.base() + "/");
  EXPECT_EQ(page.status, 200) << page.body << preview.output();
  EXPECT_NE(page.body.find("Welcome to SvelteKit"), std::string::npos) << page.body;
}

}  // namespace
