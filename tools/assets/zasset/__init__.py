"""Writers of the device's asset formats: still images, frame animations, bitmap
fonts and sounds. Each writer refuses what the firmware's readers refuse, so a
file that leaves the build is one the device can show or play."""


class AssetError(ValueError):
    """A source the device could not use; the message names the fault."""
