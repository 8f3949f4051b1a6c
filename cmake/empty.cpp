// Placeholder translation unit for a target whose sources are all elsewhere.
