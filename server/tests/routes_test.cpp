// The route table is the router: every route reaches its operation, and the
// route reference (docs/routes.md) and the README's route list name exactly
// the routes of the table, so neither can miss one the server gains nor keep
// one it loses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "gate.h"

namespace brindlex {
namespace {

namespace fs = std::filesystem;

std::string read_source(const std::string& name) {
  std::ifstream in(fs::path(BRINDLEX_SOURCE_DIR) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> served() {
  std::set<std::string> out;
  for (const Route& route : routes()) out.insert(std::string(route.method) + " " + std::string(route.path));
  return out;
}

// Every "`METHOD /path`" in the text that matches the pattern's first group.
std::set<std::string> named(const std::string& text, const std::regex& pattern) {
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

std::string listed(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "\n  " + n;
  return out.empty() ? "\n  (none)" : out;
}

void expect_same(const std::set<std::string>& documented, const std::string& where) {
  std::set<std::string> missing, stale;
  for (const std::string& r : served()) {
    if (!documented.contains(r)) missing.insert(r);
  }
  for (const std::string& r : documented) {
    if (!served().contains(r)) stale.insert(r);
  }
  EXPECT_TRUE(missing.empty()) << where << " does not list routes the server answers:" << listed(missing);
  EXPECT_TRUE(stale.empty()) << where << " lists routes the server does not answer:" << listed(stale);
}

TEST(Routes, TheTableHoldsEachRouteOnceAndFindsItInAnyCase) {
  std::set<std::string> seen;
  for (const Route& route : routes()) {
    std::string key = std::string(route.method) + " " + std::string(route.path);
    EXPECT_TRUE(seen.insert(key).second) << key << " is in the table twice";
    EXPECT_EQ(route.run != nullptr, route.road == Road::Routed) << key;
    std::string lower(route.method);
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    EXPECT_EQ(find_route(lower, route.path), &route) << key;
    EXPECT_EQ(find_route(route.method, std::string(route.path) + "/"), nullptr) << key;
  }
  EXPECT_EQ(find_route("DELETE", "/api/document"), nullptr);
}

// The router answers every routed route of the table from it, and nothing
// else: an unknown route is "not found", whatever the handlers would do.
TEST(Routes, TheRouterRunsEveryRoutedRoute) {
  App app("tok");
  std::set<std::string> publishing;
  for (const Route& route : routes()) {
    std::string key = std::string(route.method) + " " + std::string(route.path);
    if (route.publishes) publishing.insert(key);
    if (route.road != Road::Routed) continue;
    std::string auth = "Bearer " + app.token();
    PreparedBody body{"", std::nullopt, std::nullopt};
    HttpResponse reply = handle_request(app, find_route(route.method, route.path), route.path, "", auth, body);
    EXPECT_NE(reply.status, 404) << key << ": " << reply.body;
    EXPECT_NE(reply.status, 405) << key << ": " << reply.body;
    EXPECT_NE(reply.status, 401) << key << ": " << reply.body;
  }
  EXPECT_EQ(publishing, (std::set<std::string>{"POST /mcp", "POST /api/mix", "POST /api/edit", "POST /api/undo",
                                               "POST /api/redo", "POST /api/document/resize"}));
  PreparedBody body{"", std::nullopt, std::nullopt};
  auto routed = [&](std::string_view method, std::string_view path) {
    return handle_request(app, find_route(method, path), path, "", "Bearer " + app.token(), body).status;
  };
  EXPECT_EQ(routed("GET", "/api/nothing"), 404);
  EXPECT_EQ(routed("GET", "/mcp"), 405);
  // The gate's own roads never reach the router.
  for (const Route& route : routes()) {
    if (route.road == Road::Routed) continue;
    EXPECT_EQ(routed(route.method, route.path), 404) << route.path;
  }
}

TEST(Routes, TheReferenceHasOneSectionPerRoute) {
  std::string doc = read_source("docs/routes.md");
  ASSERT_FALSE(doc.empty()) << "docs/routes.md is missing";
  // Each route's section starts with the heading "### `METHOD /path`".
  const std::regex heading(R"(\n### `([A-Z]+ /[^`\s]*)`)");
  std::set<std::string> sections = named(doc, heading);
  expect_same(sections, "docs/routes.md");
  // No route has two sections.
  size_t count = 0;
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), heading); it != std::sregex_iterator(); ++it) ++count;
  EXPECT_EQ(count, sections.size()) << "a route has more than one section in docs/routes.md";
}

TEST(Routes, TheReadmeListsEveryRoute) {
  std::string readme = read_source("README.md");
  ASSERT_FALSE(readme.empty()) << "README.md is missing";
  // The route list under Connecting: a table whose rows name "`METHOD /path`".
  size_t start = readme.find("| for | routes |");
  ASSERT_NE(start, std::string::npos) << "the README has no route list";
  size_t end = readme.find("\n\n", start);
  std::string list = readme.substr(start, end - start);
  EXPECT_EQ(list.find("..."), std::string::npos) << "the README's route list ends in ...";
  expect_same(named(list, std::regex(R"(`([A-Z]+ /[^`\s]*)`)")), "the README's route list");
}

}  // namespace
}  // namespace brindlex
