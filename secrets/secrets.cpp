// Sealed values and the workspace key live here.
