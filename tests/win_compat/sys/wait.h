// Windows test builds: nothing of it is used there.
