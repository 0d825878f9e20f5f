/*
 * Keeps the two run flags and passes each change on to the same three HTTP clients, whichever of
 * them has an exchange under way.
 */
#include "app/run_lock.h"

#include "service/service_clients.h"

#include <array>

namespace kvorbel {

namespace {

std::array<HttpClient*, 3> allOf(ServiceClients& clients) {
    return {&clients.accountClient, &clients.feedClient, &clients.uploadClient};
}

} // namespace

void RunLock::begin() {
    running_ = true;
    stopRequested_ = false;
    for (HttpClient* client : allOf(clients_))
        client->resume();
}

void RunLock::end() {
    running_ = false;
    for (HttpClient* client : allOf(clients_))
        client->resume();
}

void RunLock::requestStop() {
    // Outside a run no end() would follow to resume the stopped clients.
    if (!running_)
        return;
    stopRequested_ = true;
    for (HttpClient* client : allOf(clients_))
        client->stop();
}

} // namespace kvorbel
