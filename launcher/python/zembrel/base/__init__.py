# Services of the engine installation (the discovery announcer).
