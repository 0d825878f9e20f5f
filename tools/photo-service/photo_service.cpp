#include "photo_service.h"
