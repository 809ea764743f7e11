/*
 * Joins the three names with hyphens, each name appending itself to out.
 */
#include "vando/types/fully_qualified_name.h"

namespace vando::types {

void FullyQualifiedName::display(std::string& out) const {
  client.display(out);
  out.push_back('-');
  project.display(out);
  out.push_back('-');
  service.display(out);
}

}  // namespace vando::types
