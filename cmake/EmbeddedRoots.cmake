# Placeholder: embeds the built-in web root certificates. Filled in with the HTTPS client.
