/*
 * Builds the shell's options for one App. The four lifecycle hooks forward to the App. The method
 * table is built from the kernel random source and a new secret key store. The three bridge
 * scripts are copied out of the data linked into the executable.
 */
#include "app/app.hpp"

#include "app/bridge_sources.hpp"
#include "core/session_methods.hpp"
#include "linux/random_source.hpp"
#include "linux/secret_key_store.hpp"

namespace marlin::app {

core::Options appOptions(App& app) {
    core::Options o = core::hostOptions();
    // This hook and the close and shutdown hooks capture the App by reference, so the App must
    // outlive the options and the shell that calls them.
    o.onStartup = [&app](core::ShellContext c) { app.startup(c); };
    // The copy holds the App's state as of this call, so it does not see the context that startup
    // keeps later.
    o.onDomReady = [copy = app](core::ShellContext c) { copy.domReady(c); };
    o.onBeforeClose = [&app](core::ShellContext c) { return app.beforeClose(c); };
    o.onShutdown = [&app](core::ShellContext c) { app.shutdown(c); };
    // The bound objects: the App, one SessionsController, one KeyStoreController.
    o.bridge.methods = std::make_shared<core::MethodTable>(
        core::boundMethods(linux_backend::kernelRandom, std::make_shared<linux_backend::SecretKeyStore>()));
    BridgeSources sources = bridgeSources();
    o.bridge.transportScript = std::string(sources.transport);
    o.bridge.namespaceTemplate = std::string(sources.namespaceTemplate);
    o.bridge.relayScript = std::string(sources.relay);
    return o;
}

}  // namespace marlin::app
