#include "web/routing/WebFeatures.h"

namespace web::routing {

void AddGameClientFeatures(WebFeatureSet&, const WebFeatureOptions&) {}

}  // namespace web::routing
