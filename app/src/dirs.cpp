#include "dirs.h"

#include "branding.h"
#include "platform/user_dirs.h"

namespace brindlex {

Path data_dir() { return user_data_dir().value_or(Path(".")) / brand().slug; }

Path documents_dir() {
  if (auto docs = user_documents_dir()) return *docs;
  if (auto home = user_home_dir()) return *home;
  return Path(".");
}

}  // namespace brindlex
