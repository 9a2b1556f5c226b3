# Stand-in for the host application's VOD package.
