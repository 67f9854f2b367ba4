# The one place where the product version lives. The Windows version resource and the
# Linux build's version header are both generated from these values.
set(MARLUNE_VERSION_MAJOR 1)
set(MARLUNE_VERSION_MINOR 2)
set(MARLUNE_VERSION_PATCH 0)
set(MARLUNE_VERSION_BUILD 3)
set(MARLUNE_VERSION "${MARLUNE_VERSION_MAJOR}.${MARLUNE_VERSION_MINOR}.${MARLUNE_VERSION_PATCH}")
# ProductVersion / FileVersion string: "1.2.0+3"
set(MARLUNE_PRODUCT_VERSION "${MARLUNE_VERSION}+${MARLUNE_VERSION_BUILD}")
