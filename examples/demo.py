"""A first look at vornak: the package and its exception types."""

import vornak

print(f"vornak {vornak.__version__}")
for name in vornak.__all__:
    print(" ", name)
