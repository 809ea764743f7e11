/*
 * Builds the text of a ServiceConfiguration by having its fields append to one string.
 */
#include "vando/types/service_configuration.h"

namespace vando::types {

void ServiceConfiguration::display(std::string& out) const {
  out.append("client=");
  client.display(out);
  out.append("\nproject=");
  project.display(out);
  out.append("\nservice=");
  service.display(out);
  // The qualifier is needed: inside this method, the member display hides the free functions for
  // the enums.
  out.append("\nstorage=").append(types::display(storage));
  out.append("\nprivacy=").append(types::display(privacy));
  out.append("\ninterval=");
  periodicity.display(out);
  out.append("\nlisten=");
  listen.display(out);
}

}  // namespace vando::types
