#include "web/routing/WebFeatures.h"

namespace web::routing {

void AddAccountFeatures(WebFeatureSet&, const WebFeatureOptions&) {}

}  // namespace web::routing
