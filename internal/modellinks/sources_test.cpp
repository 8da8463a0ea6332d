#include <map>

#include "internal/modellinks/testdata_test.h"

namespace halyx::modellinks::testing {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::vector<std::string> ids(const std::vector<Spec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.ID);
  return out;
}

const Spec& by_id(const std::vector<Spec>& specs, std::string_view id) {
  for (const auto& s : specs)
    if (s.ID == id) return s;
  static const Spec none;
  ADD_FAILURE() << "no source " << id;
  return none;
}

TEST(DefaultSpecs, LinuxSourcesInOrderWithTheirRoots) {
  TempDir home;
  auto env = env_of({});
  EXPECT_TRUE(DefaultSpecs("  ", "linux", env).empty());

  auto specs = DefaultSpecs(home.path(), "linux", env);
  EXPECT_EQ(ids(specs), (std::vector<std::string>{"quav-kiln-gguf", "quav-kiln-ollama", "ollama", "lmstudio-gguf",
                                                  "lmstudio", "omlx", "huggingface"}));
  const auto& h = home.path();
  EXPECT_EQ(by_id(specs, "quav-kiln-gguf").Root, h + "/.config/QuavKiln/models/hub");
  EXPECT_EQ(by_id(specs, "quav-kiln-gguf").Name, "Quav Kiln \u00b7 llama.cpp");
  EXPECT_EQ(by_id(specs, "ollama").Root, h + "/.ollama/models");
  EXPECT_EQ(by_id(specs, "lmstudio").Root, h + "/.lmstudio/models");
  EXPECT_EQ(by_id(specs, "lmstudio").Layout, "flat");
  EXPECT_EQ(by_id(specs, "lmstudio-gguf").Layout, "gguf");
  EXPECT_EQ(by_id(specs, "omlx").Root, h + "/.omlx/models");
  EXPECT_EQ(runtime_class(by_id(specs, "omlx")), "mlx");
  EXPECT_EQ(runtime_class(by_id(specs, "quav-kiln-gguf")), "llamacpp");
  EXPECT_EQ(runtime_class(by_id(specs, "quav-kiln-ollama")), "ollama");
  EXPECT_EQ(by_id(specs, "huggingface").Root, h + "/.cache/huggingface/hub");
  EXPECT_EQ(by_id(specs, "huggingface").App, "");

  // The legacy llama.cpp library shows once its folder exists.
  fs::create_directories(h + "/.config/QuavKiln/models-llamacpp");
  EXPECT_EQ(ids(DefaultSpecs(h, "linux", env))[1], "quav-kiln-gguf-legacy");

  auto darwin = DefaultSpecs(h, "darwin", env);
  EXPECT_EQ(by_id(darwin, "quav-kiln").Root, h + "/Library/Application Support/QuavKiln/models/hub");
  EXPECT_EQ(ids(darwin)[1], "quav-kiln");
}

TEST(DefaultSpecs, EnvironmentAndSettingsFiles) {
  TempDir home;
  const auto& h = home.path();
  struct Case {
    std::map<std::string, std::string> env;
    std::string hub;
  };
  for (const auto& c : std::vector<Case>{{{{"HF_HOME", " /data/hf "}}, "/data/hf/hub"},
                                         {{{"HF_HUB_CACHE", "/x/hub"}, {"HF_HOME", "/data/hf"}}, "/x/hub"},
                                         {{{"XDG_CACHE_HOME", "rel/cache"}}, h + "/.cache/huggingface/hub"},
                                         {{{"XDG_CACHE_HOME", "/c"}}, "/c/huggingface/hub"}}) {
    EXPECT_EQ(by_id(DefaultSpecs(h, "linux", env_of(c.env)), "huggingface").Root, c.hub);
  }
  EXPECT_EQ(by_id(DefaultSpecs(h, "linux", env_of({{"OLLAMA_MODELS", "/o//m/"}})), "ollama").Root, "/o/m");

  // Kiln: absolute paths replace the defaults, relative ones are passed over.
  put(h + "/.config/QuavKiln/Wrenfold.json",
      R"({"llamacppService":{"modelsPath":"rel/gguf"},"localAIService":{"modelsPath":"/srv/ollama/"},"other":1})");
  auto kiln = DefaultSpecs(h, "linux", env_of({}));
  EXPECT_EQ(by_id(kiln, "quav-kiln-gguf").Root, h + "/.config/QuavKiln/models/hub");
  EXPECT_EQ(by_id(kiln, "quav-kiln-ollama").Root, "/srv/ollama");

  // LM Studio: a byte-order mark is dropped; a relative folder is passed over
  // for the next settings file.
  put(h + "/.lmstudio/settings.json", "\xEF\xBB\xBF{\"downloadsFolder\":\"relative\"}");
  put(h + "/.config/LM Studio/settings.json", "\xEF\xBB\xBF{\"downloadsFolder\":\" /m \"}");
  EXPECT_EQ(by_id(DefaultSpecs(h, "linux", env_of({})), "lmstudio").Root, "/m");
  put(h + "/.lmstudio-home-pointer", "\xEF\xBB\xBF/elsewhere/lm\n");
  fs::remove(h + "/.config/LM Studio/settings.json");
  EXPECT_EQ(by_id(DefaultSpecs(h, "linux", env_of({})), "lmstudio").Root, "/elsewhere/lm/models");
}

TEST(DefaultSpecs, OMLXFoldersAndTheirIDs) {
  TempDir home;
  const auto& h = home.path();
  put(h + "/base/settings.json",
      R"({"model":{"model_dirs":["~/one","/two/models","relative","~/one"," ~/.cache/huggingface/hub "]}})");
  auto specs = DefaultSpecs(h, "linux", env_of({{"OMLX_BASE_PATH", "~/base"}}));
  std::vector<Spec> omlx;
  for (const auto& s : specs)
    if (s.App == "omlx") omlx.push_back(s);
  ASSERT_EQ(omlx.size(), 2u);
  EXPECT_EQ(omlx[0].ID, "omlx");
  EXPECT_EQ(omlx[0].Root, h + "/one");
  EXPECT_EQ(omlx[1].Root, "/two/models");
  EXPECT_EQ(omlx[1].Name, "oMLX \u00b7 models");
  // "omlx-" and the first four bytes of the folder's digest, in hex.
  EXPECT_EQ(omlx[1].ID, "omlx-06cd7d17");
  EXPECT_EQ(omlx[1].RuntimeKind, "");
  EXPECT_EQ(omlx[1].Layout, "flat");
}

TEST(UsableSpecs, DropsSourcesOverlappingTheCacheAndDuplicates) {
  TempDir dir;
  std::string cache = dir.path() + "/cache";
  fs::create_directories(cache + "/inside");
  fs::create_directories(dir.path() + "/real");
  link_to(dir.path() + "/real", dir.path() + "/alias");
  Manager m(ManagerOptions{
      .CacheRoot = " " + cache + " ",
      .Specs = {{"blank", "", "  ", "hub", "mlx", ""},
                {"cache", "", cache, "hub", "mlx", ""},
                {"inside", "", cache + "/inside", "hub", "mlx", ""},
                {"outside", "", dir.path(), "hub", "mlx", ""},
                {"a", "", dir.path() + "/real", "gguf", "llamacpp", ""},
                {"b", "", dir.path() + "/alias", "flat", "mlx", ""},
                {"c", "", dir.path() + "/alias/", "hub", "mlx", ""},
                {"d", "", dir.path() + "/real/../real", "gguf", "llamacpp", ""}},
  });
  auto usable = m.usable_specs();
  ASSERT_EQ(ids(usable), (std::vector<std::string>{"a", "b"}));
  char* real = ::realpath((dir.path() + "/real").c_str(), nullptr);
  EXPECT_EQ(usable[1].Root, std::string(real));
  std::free(real);
  EXPECT_TRUE(Manager(ManagerOptions{.Specs = {{"x", "", "/x", "hub", "mlx", ""}}}).usable_specs().empty());

  // A relative root is taken against the working folder: no source is relative.
  auto relative = Manager(ManagerOptions{.CacheRoot = cache, .Specs = {{"r", "", "rel/models", "flat", "", ""}}})
                      .usable_specs();
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_EQ(relative[0].Root.front(), '/');
}

TEST(RegisteredApplications, DesktopEntriesAndTheSearchPath) {
  TempDir home;
  const auto& h = home.path();
  std::string apps = h + "/.local/share/applications";
  put(apps + "/org.example.LM-Studio.desktop", "[Desktop Entry]\nName=Something\n");
  put(apps + "/ollama.desktop", "[Desktop Entry]\nName=Ollama\nHidden= TRUE \n");
  put(apps + "/chat.desktop", "[Desktop Entry]\nName=Quav Kiln\n[Desktop Action x]\nHidden=true\n");
  put(apps + "/notes.txt", "Name=oMLX");
  std::string bin = h + "/bin";
  put(bin + "/omlx", "#!/bin/sh\n");
  fs::permissions(bin + "/omlx", fs::perms::owner_all);
  put(bin + "/ollama", "not executable");
  auto env = env_of({{"XDG_DATA_DIRS", h + "/none"}, {"PATH", bin}});
  auto found = registered_applications(ctx::background(), h, env, os_file_ops());
  EXPECT_EQ(found, (std::map<std::string, bool>{{"quav-kiln", true}, {"lmstudio", true}, {"omlx", true}, {"ollama", false}}));

  // A folder that cannot be read leaves the keys not found unknown.
  FileOps ops = os_file_ops();
  auto read_dir = ops.read_dir;
  ops.read_dir = [&](const std::string& path) -> errs::Result<std::vector<DirEntry>> {
    if (path == h + "/none/applications") return errs::fail(errs::from_errno(EACCES));
    return read_dir(path);
  };
  found = registered_applications(ctx::background(), h, env, ops);
  EXPECT_EQ(found, (std::map<std::string, bool>{{"quav-kiln", true}, {"lmstudio", true}, {"omlx", true}}));
}

TEST(Names, RepositoriesHubFoldersAndRevisions) {
  EXPECT_EQ(repository_from_cache_dir_name("models--a--b"), "a/b");
  for (std::string_view bad : {"models--a--b--c", "models--a", "models----b", "datasets--a--b", "models--a--"})
    EXPECT_FALSE(repository_from_cache_dir_name(bad)) << bad;
  EXPECT_EQ(hub_folder_name("mlx-community/Qwen3-4B"), "models--mlx-community--Qwen3-4B");
  EXPECT_TRUE(valid_repository("mlx-community/Qwen3-4B-4bit"));
  for (std::string_view bad : std::vector<std::string_view>{"a", "a/b/c", "/b", "a/", ".a/b", "a/.b", "a--x/b", "a/b c", "a\\x/b", "a:/b",
                               std::string_view("a/b\0", 4), "../b", "a/.."})
    EXPECT_FALSE(valid_repository(bad)) << bad;
  EXPECT_EQ(link_revision("hf", "/src/x"), "6efece8df5caf74be2efc997c57364c9a370d883");
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b/c"));
  EXPECT_FALSE(path_within("/a/b", "/a/bc"));
  EXPECT_FALSE(path_within("/a/b", "/a"));
}

}  // namespace
}  // namespace halyx::modellinks::testing
