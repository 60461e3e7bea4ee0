/*
 * Recognises fixed chat errors by their message text, and supplies the open-status SQL list and
 * the clock.
 */
#include "services/chat/chat_types.h"

#include <ctime>
#include <variant>

#include "infra/db/row_reader.h"

namespace quendal {

bool IsEmptyPlainTextErr(const Status& status) { return !status.ok() && status.error().message == kErrEmptyPlainText; }

bool IsVisitorNotFoundErr(const Status& status) {
  return !status.ok() && status.error().message == kErrVisitorNotFound;
}

const std::string& OpenSessionStatusesSQL() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::string text =
      "(" + std::to_string(SessionStatusQueued) + ", " + std::to_string(SessionStatusActive) + ")";
  return text;
}

int64_t ChatNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace quendal
