# Stand-in for the buildroot's include/package.mk, written from the documented package
# Makefile interface. $(eval $(call BuildPackage,NAME)) reads Package/NAME (SECTION, CATEGORY,
# TITLE and DEPENDS are required here) and gives the targets
#   prepare    Build/Prepare into an empty PKG_BUILD_DIR
#   configure  Build/Configure
#   compile    Build/Compile, then Build/Install into PKG_INSTALL_DIR when PKG_INSTALL is 1
#   install    Package/NAME/install into $(PKG_BUILD_DIR)/ipkg-NAME, with CONTROL/control
#              (Package, Version, Depends as written) and CONTROL/conffiles
# each after the ones before it. Downloads are not supported: Build/Prepare must be defined.

PKG_BUILD_DIR ?= $(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR ?= $(PKG_BUILD_DIR)/ipkg-install

define Build/Prepare/Default
	@echo "package.mk stand-in: downloads are not supported; define Build/Prepare" >&2; exit 1
endef

define Build/Configure/Default
endef

define Build/Compile/Default
	$(MAKE) -C $(PKG_BUILD_DIR)
endef

define Build/Install/Default
	$(MAKE) -C $(PKG_BUILD_DIR) DESTDIR=$(PKG_INSTALL_DIR) install
endef

# A package's own "define Build/STEP" replaces these.
Build/Prepare = $(Build/Prepare/Default)
Build/Configure = $(Build/Configure/Default)
Build/Compile = $(Build/Compile/Default)
Build/Install = $(Build/Install/Default)

define BuildPackage
  $(eval $(Package/$(1)))
  $(foreach field,SECTION CATEGORY TITLE DEPENDS,
    $(if $($(field)),,$(error Package/$(1) has no $(field))))

  .PHONY: prepare configure compile install
  prepare: $(PKG_BUILD_DIR)/.prepared
  configure: $(PKG_BUILD_DIR)/.configured
  compile: $(PKG_BUILD_DIR)/.built
  install: $(PKG_BUILD_DIR)/ipkg-$(1)/CONTROL/control

  $(PKG_BUILD_DIR)/.prepared:
	rm -rf $(PKG_BUILD_DIR)
	mkdir -p $(PKG_BUILD_DIR)
	$$(call Build/Prepare)
	touch $$@

  $(PKG_BUILD_DIR)/.configured: $(PKG_BUILD_DIR)/.prepared
	$$(call Build/Configure)
	touch $$@

  $(PKG_BUILD_DIR)/.built: $(PKG_BUILD_DIR)/.configured
	$$(call Build/Compile)
	$$(if $$(filter 1,$$(PKG_INSTALL)),$$(call Build/Install))
	touch $$@

  $(PKG_BUILD_DIR)/ipkg-$(1)/CONTROL/control: $(PKG_BUILD_DIR)/.built
	rm -rf $(PKG_BUILD_DIR)/ipkg-$(1)
	mkdir -p $(PKG_BUILD_DIR)/ipkg-$(1)/CONTROL
	$$(call Package/$(1)/install,$(PKG_BUILD_DIR)/ipkg-$(1))
	printf '%s\n' $$(strip $$(Package/$(1)/conffiles)) >$(PKG_BUILD_DIR)/ipkg-$(1)/CONTROL/conffiles
	printf 'Package: %s\nVersion: %s\nDepends: %s\n' '$(1)' \
		'$(PKG_VERSION)-$(PKG_RELEASE)' '$$(strip $$(DEPENDS))' >$$@
endef
