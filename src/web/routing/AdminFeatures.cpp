#include "web/routing/WebFeatures.h"

namespace web::routing {

void AddAdminFeatures(WebFeatureSet&, const WebFeatureOptions&) {}

}  // namespace web::routing
