// Field-of-view crop of one volume slice. Every voxel keeps the value read from "vol" when it lies in the
// scanned field of view and takes "outsideValue" otherwise.
//
// Positions are taken relative to the rotation axis (the volume's z axis through "center"), in units of
// the volume extent:
// - the radial test keeps voxels within "radius" of the axis; with CROP_REAR only the rear half (the rows
//   beyond the axis) is cropped radially, the front half is kept;
// - with CROP_FAN a voxel is kept when its elevation seen from the nearest source position (the source
//   circles the axis at "srcPatDist" mm, "tiltOffset" mm below the volume centre) lies in [phiMin, phiMax].
#ifdef VOLUME_2D
uniform sampler2D vol;
#else
uniform sampler3D vol;
#endif
uniform double radius;
uniform dvec3 extent;
uniform dvec3 center;
uniform float srcPatDist;
uniform float tiltOffset;
uniform float phiMin;
uniform float phiMax;
uniform double u_sliceOffset;
uniform float outsideValue;

in vec2 texCoord;
out vec4 fragColor;

bool insideRadius(dvec3 p)
{
#ifdef CROP_REAR
	if (p.y <= 0.0LF)
		return true;
#endif
	return length(p.xy) <= radius;
}

bool insideFan(dvec3 p)
{
#ifdef CROP_FAN
	dvec3 q = p * extent;
	float distanceFromAxis = float(length(q.xy));
	float phi = atan(float(q.z) + tiltOffset, srcPatDist - distanceFromAxis);
	return phi >= phiMin && phi <= phiMax;
#else
	return true;
#endif
}

void main()
{
#ifdef VOLUME_2D
	vec4 value = texture(vol, texCoord);
#else
	vec4 value = texture(vol, vec3(texCoord, float(u_sliceOffset)));
#endif
	dvec3 p = dvec3(dvec2(texCoord), u_sliceOffset) - dvec3(0.5LF) + center;
	fragColor = insideRadius(p) && insideFan(p) ? value : vec4(outsideValue);
}
