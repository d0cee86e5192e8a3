// Keeps a layer archive valid before its first module exists.
