#include "app.h"

#include <fmt/format.h>

#include "dirs.h"
#include "platform/text.h"

namespace brindlex {

const std::string_view kSaveFailureNotice =
    "The autosave could not be written. This build is only in memory until the next successful save.";
const std::string_view kTokenNotSavedNotice =
    "The new access token could not be saved. It works until Brindlex stops.";

App::App(std::string token)
    : document(Pos{16, 16, 16}),
      data_dir(brindlex::data_dir()),
      token_holder(std::make_shared<TokenHolder>(std::move(token))) {}

App::~App() {
  if (!saver) return;  // moved from
  std::lock_guard<std::mutex> guard(saver->lock);
  saver->closing = true;
  saver->wake.notify_all();
}

namespace {

// The notice rule of add_notice, on a warning held anywhere.
void add_notice_to(std::optional<std::string>& warning, std::string_view notice) {
  if (!warning) {
    warning = std::string(notice);
  } else if (warning->find(notice) == std::string::npos) {
    *warning += ' ';
    *warning += notice;
  }
}

// What remove_notice does, on a warning held anywhere.
void remove_notice_from(std::optional<std::string>& warning, std::string_view notice) {
  if (!warning || notice.empty()) return;
  // The notice goes wherever it stands as a sentence of its own: notices
  // raised after it (a port move, a set-aside save) must not keep it alive
  // once what it says is no longer true.
  std::string& text = *warning;
  for (size_t at = text.find(notice); at != std::string::npos; at = text.find(notice, at + 1)) {
    size_t end = at + notice.size();
    bool starts = at == 0 || text[at - 1] == ' ';
    bool ends = end == text.size() || text[end] == ' ';
    if (!starts || !ends) continue;
    // With it goes the one space that joined it to its neighbour.
    if (at > 0) {
      text.erase(at - 1, end - at + 1);
    } else {
      text.erase(at, end < text.size() ? end - at + 1 : end - at);
    }
    std::string rest(trim_ws(text));
    if (rest.empty()) {
      warning.reset();
    } else {
      text = std::move(rest);
    }
    return;
  }
}

}  // namespace

void App::add_notice(std::string_view notice) { add_notice_to(warning, notice); }

void App::remove_notice(std::string_view notice) { remove_notice_from(warning, notice); }

std::string App::token() const { return token_holder->get(); }

HttpResponse App::rotate_token() {
  auto fresh = random_token();
  if (!fresh) return error_reply(500, fresh.error().display());
  // Everything that allocates is made before anything changes: once the
  // token is stored, neither the answer nor the warning that goes with it may
  // fail. The answer is written whole or not at all: without the token in
  // it the client could not reach the server again.
  HttpResponse stored, not_stored;
  {
    JsonValue body = JsonValue::object();
    TakeApartAtExit freed(body);
    body["ok"] = true;
    body["token"] = *fresh;
    stored = HttpResponse::bytes(200, "application/json", json_text_whole(body));
    if (!persistence) {
      token_holder->set(std::move(*fresh));
      return stored;
    }
    body["warning"] = kTokenNotSavedNotice;
    not_stored = HttpResponse::bytes(200, "application/json", json_text_whole(body));
  }
  std::optional<std::string> warning_if_stored = warning;
  std::optional<std::string> warning_if_not = warning;
  remove_notice_from(warning_if_stored, kTokenNotSavedNotice);
  add_notice_to(warning_if_not, kTokenNotSavedNotice);

  // The session file is rewritten either way (the proxy must find the token
  // that the server now accepts), and first: the token file's flush is then
  // the last of the folder on the way, so the answer tells whether the token
  // is durable. (Written second, the session's flush of the same folder
  // could make a token durable after its own flush had failed.)
  (void)write_session(*fresh);
  bool saved = save_token(*data_fs, data_dir, *fresh).ok();
  token_holder->set(std::move(*fresh));
  warning = std::move(saved ? warning_if_stored : warning_if_not);
  return std::move(saved ? stored : not_stored);
}

Result<void> App::persist_session() { return write_session(token()); }

Result<void> App::write_session(std::string_view token) {
  if (port == 0 || token.empty()) return {};
  return save_session(*data_fs, data_dir, port, token);
}

void App::note_port_move(uint16_t requested, uint16_t actual) {
  add_notice(fmt::format("Brindlex is using port {} because {} was already in use.", actual, requested));
}

AppRef share_app(App app) {
  // What an earlier process left to delete (or to compact) is worked off
  // from now on, not from the first edit: the saver starts at once when a
  // first slice of upkeep leaves more, now or after a back-off.
  bool upkeep_left = false;
  if (app.persistence && app.store) {
    std::lock_guard<std::mutex> guard(app.store->lock);
    upkeep_left = app.store->autosave.upkeep() != UpkeepLeft::No;
  }
  auto shared = std::make_shared<SharedApp>(std::move(app));
  std::lock_guard<std::mutex> guard(shared->lock);
  App& a = shared->app;
  a.self_ref = shared;
  if (upkeep_left) (void)a.start_saver();
  // The warning tells the restore's notices from now on: they are no
  // longer pending for the next start. Nothing after this may fail.
  if (a.notices_pending && a.store) {
    std::lock_guard<std::mutex> store_guard(a.store->lock);
    a.store->autosave.forget_notices();
    a.notices_pending = false;
  }
  return shared;
}

}  // namespace brindlex
