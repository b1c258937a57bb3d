#pragma once

#include "account/auth_service.h"
#include "account/backend_base_url.h"
#include "account/cloud_storage_service.h"
#include "state/auth_controller.h"
#include "state/cloud_controller.h"

namespace parvolane::test {

// The account side of the program as startup builds it, over a given store, with no server set.
struct AccountObjects {
    explicit AccountObjects(StorageService& storage)
        : auth(authService, storage), cloud(cloudService, auth) {}

    BackendBaseUrl baseUrl;
    AuthService authService{baseUrl};
    CloudStorageService cloudService{baseUrl};
    AuthController auth;
    CloudController cloud;
};

} // namespace parvolane::test
