/*
 * Stores triangle geometry, tells listeners when it changes, and checks its topology. isManifold
 * relies on isValid first, then works on directed edges alone, so vertex positions play no part in
 * either test.
 */
#include "host/lib/Mesh.h"

#include <map>
#include <utility>

namespace Ostrelan
{
	Mesh::Mesh(std::vector<Eigen::Vector3f> vertices, std::vector<Eigen::Vector3i> triangles, const std::string& name)
		: m_vertices(std::move(vertices))
		, m_triangles(std::move(triangles))
	{
		setName(name);
	}

	Mesh::~Mesh() { announceDeletion(); }

	void Mesh::setGeometry(std::vector<Eigen::Vector3f> vertices, std::vector<Eigen::Vector3i> triangles)
	{
		m_vertices = std::move(vertices);
		m_triangles = std::move(triangles);
		// Announced only after both arrays are replaced, so that listeners never see new vertices
		// with old triangles.
		announceDataChanged();
	}

	bool Mesh::isValid() const
	{
		const int n = numberOfVertices();
		for (const auto& t : m_triangles)
		{
			for (int k = 0; k < 3; ++k)
				if (t[k] < 0 || t[k] >= n)
					return false;
			if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2])
				return false;
		}
		return true;
	}

	bool Mesh::isManifold() const
	{
		if (m_triangles.empty() || !isValid())
			return false;
		// Count each directed edge; a closed oriented surface uses every directed edge exactly once and
		// its reverse exactly once.
		std::map<std::pair<int, int>, int> directed;
		// Triangle (0, 1, 2) enters 0→1, 1→2 and 2→0. A second 0→1 means a neighbour with the
		// opposite winding or a third triangle on that edge, so the search can stop at once.
		for (const auto& t : m_triangles)
			for (int k = 0; k < 3; ++k)
				if (++directed[{t[k], t[(k + 1) % 3]}] > 1)
					return false;
		// No count exceeds 1 here, so finding the reverse edge is enough to prove exactly two
		// triangles per edge.
		for (const auto& [edge, count] : directed)
			if (directed.find({edge.second, edge.first}) == directed.end())
				return false;
		return true;
	}

	Eigen::AlignedBox3d Mesh::bounds() const
	{
		Eigen::AlignedBox3d box;
		for (const auto& v : m_vertices)
			box.extend(v.cast<double>());
		return box;
	}
}
