#pragma once
// An EventEmitter for tests: keeps every event in order, with its payload as the JSON
// text that the page would receive; optionally a page that loads only later.

#include "platform/ui.h"
#include "util/json.h"

#include <mutex>
#include <string>
#include <vector>

namespace quorvik::test {

class RecordingEmitter final : public EventEmitter {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
    Json payload() const { return Json::parse(payload_json); }
  };

  void emit_json(std::string_view event, std::string payload_json) noexcept override {
    std::lock_guard l(m_);
    if (!loaded_) return;  // no page to hear it
    events_.push_back({std::string(event), std::move(payload_json)});
  }
  // As the window does: held until the workspace page has loaded.
  void emit_json_to_workspace(std::string_view event, std::string payload_json) noexcept override {
    std::lock_guard l(m_);
    (loaded_ ? events_ : held_).push_back({std::string(event), std::move(payload_json)});
  }

  // The page is not there yet: ordinary events are lost until page_loads(), those for the
  // workspace are held for it.
  void page_loads_later() {
    std::lock_guard l(m_);
    loaded_ = false;
  }
  void page_loads() {
    std::lock_guard l(m_);
    loaded_ = true;
    for (auto& e : held_) events_.push_back(std::move(e));
    held_.clear();
  }

  std::vector<Event> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  // Payloads of one event name, in order, as the text that was sent.
  std::vector<std::string> payload_texts(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload_json);
    return out;
  }
  // Payloads of one event name, in order.
  std::vector<Json> payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload());
    return out;
  }
  void clear() {
    std::lock_guard l(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
  std::vector<Event> held_;
  bool loaded_ = true;
};

}  // namespace quorvik::test
