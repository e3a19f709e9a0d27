#pragma once

// True while the application is initialised and its thread pool is not shutting down.
bool IsAppThreadPoolRunning();
