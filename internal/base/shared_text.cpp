#include "base/shared_text.h"

#include <mutex>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace velmar::base {
namespace {

// Live texts by content; each key views its own text, which takes its entry
// out before it is freed, so no key outlives the bytes it views.
struct SharedTexts {
  std::mutex mu;
  std::unordered_map<std::string_view, std::weak_ptr<const std::string>> live VELMAR_GUARDED_BY(mu);
};

// Never destroyed: texts may be let go of during the process's exit.
SharedTexts& Texts() {
  static auto* texts = new SharedTexts();
  return *texts;
}

void Release(const std::string* text) {
  SharedTexts& texts = Texts();
  {
    std::lock_guard l(texts.mu);
    // The entry may be a newer copy of the same content by now: only this
    // text's own entry goes.
    if (auto it = texts.live.find(*text); it != texts.live.end() && it->first.data() == text->data()) {
      texts.live.erase(it);
    }
  }
  delete text;
}

}  // namespace

std::shared_ptr<const std::string> ShareText(std::string_view text) {
  SharedTexts& texts = Texts();
  std::lock_guard l(texts.mu);
  if (auto it = texts.live.find(text); it != texts.live.end()) {
    if (std::shared_ptr<const std::string> alive = it->second.lock()) return alive;
    texts.live.erase(it);  // its text is being freed; Release finds no entry of its own then
  }
  std::shared_ptr<const std::string> made(new std::string(text), &Release);
  texts.live.emplace(std::string_view(*made), made);
  return made;
}

}  // namespace velmar::base
