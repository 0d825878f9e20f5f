#pragma once

namespace photoservice {

class PhotoService {};

} // namespace photoservice
